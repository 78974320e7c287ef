/*
 * Builds a mount point from its three names and writes them to the log as three separate records.
 */
#include "system/linux/proc/mount/MountPoint.h"

#include "common/logging/Log.h"

namespace System::Proc::Mount {

using Common::Logging::Log;

MountPoint::MountPoint(std::string deviceName, std::string mountPoint, std::string fsType)
    : m_deviceName(std::move(deviceName)), m_mountPoint(std::move(mountPoint)), m_fsType(std::move(fsType)) {}

void MountPoint::log(Common::Logging::SeverityLevels severity) const {
  // Returns before any formatting when the severity is below the logger's threshold.
  if (severity < Log::Get().GetSeverityLevel()) {
    return;
  }
  Log::Get()(severity) << "Moint point device name: " << m_deviceName;
  Log::Get()(severity) << "Mount point: " << m_mountPoint;
  Log::Get()(severity) << "Filesystem type: " << m_fsType;
}

}  // namespace System::Proc::Mount
