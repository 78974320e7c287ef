#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "system/linux/proc/mount/MountPoint.h"
#include "system/linux/proc/mount/MountPointOpStatistic.h"

namespace System::Proc::Mount {

// An NFS mount with the per-operation RPC statistics of its "per-op
// statistics" section in /proc/self/mountstats.
class NfsMountPoint : public MountPoint {
 public:
  NfsMountPoint(std::string deviceName, std::string mountPoint, std::string fsType);
  virtual ~NfsMountPoint() = default;

  // name: the operation's label, trailing colon allowed ("READ:"); values:
  // its counters in line order. Eight values, or nine with the error count;
  // throws on fewer than eight. The first statistic of a name is kept.
  void AddOperationStats(const std::string& name, const std::vector<std::uint64_t>& values);

  const std::map<std::string, MountPointOpStatistic>& GetStatistics() const { return m_statistics; }
  // A copy of the named operation's statistic; throws "<name> was not found".
  MountPointOpStatistic GetStatistic(const std::string& name) const;

  void log(Common::Logging::SeverityLevels severity) const;

 private:
  std::map<std::string, MountPointOpStatistic> m_statistics;
};

}  // namespace System::Proc::Mount
