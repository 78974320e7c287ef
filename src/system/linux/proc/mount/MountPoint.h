/*
 * Declares a holder of a mount's device name, mount directory and file-system type, which are set
 * only by the constructor and read through const references; NfsMountPoint extends it with
 * per-operation statistics.
 */
#pragma once

#include <string>

#include "common/logging/SeverityLevels.h"

namespace System::Proc::Mount {

// One mounted file system as /proc/self/mountstats names it.
class MountPoint {
 public:
  MountPoint(std::string deviceName, std::string mountPoint, std::string fsType);
  ~MountPoint() = default;

  const std::string& GetDeviceName() const { return m_deviceName; }
  const std::string& GetMountPoint() const { return m_mountPoint; }
  const std::string& GetFSType() const { return m_fsType; }

  // Writes the three names when the severity reaches the logger's threshold.
  void log(Common::Logging::SeverityLevels severity) const;

 private:
  std::string m_deviceName;
  std::string m_mountPoint;
  std::string m_fsType;
};

}  // namespace System::Proc::Mount
