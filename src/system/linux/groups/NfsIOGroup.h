#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"
#include "system/linux/proc/ProcSelfMountstats.h"
#include "system/linux/proc/mount/MountPointOpStatistic.h"
#include "system/linux/proc/mount/NfsMountPoint.h"

namespace System::Groups {

// The counters of one operation between two readings of a mount; the name is
// the current statistic's, and the error count is always carried.
System::Proc::Mount::MountPointOpStatistic ComputeOpDiffs(const System::Proc::Mount::MountPointOpStatistic& current,
                                                          const System::Proc::Mount::MountPointOpStatistic& previous);

// The "NFS_IO" group: for every NFS mount, the read and write operations
// that went over the wire in the last interval, the bytes they moved and the
// round-trip and execution time they took ("NFS_IO_By_Mount", named by the
// mounted export), and the same summed over all mounts ("NFS_IO_Summary").
// A mount is differenced against the previous reading under the same mount
// point and type, so a mount reports from its second reading on.
class NfsIOGroup : public Common::Metrics::MetricGroup {
 public:
  using Mounts = std::map<std::string, std::shared_ptr<System::Proc::Mount::NfsMountPoint>>;

  NfsIOGroup(const std::string& file, boost::posix_time::time_duration interval, const std::string& groupName,
             const std::string& streamTopic, bool collectResources);
  // Reads the file-system prefix followed by "/proc/self/mountstats".
  NfsIOGroup(boost::posix_time::time_duration interval, const std::string& groupName, const std::string& streamTopic,
             bool collectResources);
  ~NfsIOGroup() override;

  void GatherStatistics() override;
  // Always true; a cycle without two readings to compare has no records.
  bool DoCalculations() override;

 private:
  std::string m_file;
  System::Proc::ProcSelfMountstats m_procSelfMountstats;
  boost::posix_time::time_duration m_actualInterval;
  Mounts m_currentValues;
  Mounts m_previousValues;
  // When the readings behind the two maps were taken: a reading without NFS
  // mounts (or a failed one) keeps the older previous reading, and the
  // records then cover the whole time since it.
  boost::posix_time::ptime m_currentTime;
  boost::posix_time::ptime m_previousTime;
};

}  // namespace System::Groups
