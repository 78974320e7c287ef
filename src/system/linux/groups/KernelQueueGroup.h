#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"
#include "system/linux/proc/ProcLoadAvg.h"

namespace System::Groups {

// The "Kernel_Queue" group: the run queue, the run queue per processor and
// the three load averages of /proc/loadavg, as read, in one "Kernel_Queue"
// record per cycle from the first on. The record's interval is the load
// average reader's.
class KernelQueueGroup : public Common::Metrics::MetricGroup {
 public:
  KernelQueueGroup(const std::string& groupFile, boost::posix_time::time_duration interval,
                   const std::string& groupName, const std::string& streamTopic, bool collectResources);
  // Reads the file-system prefix followed by "/proc/loadavg".
  KernelQueueGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                   const std::string& streamTopic, bool collectResources);
  ~KernelQueueGroup() override;

  // Builds the cycle's record; a failed reading leaves no record.
  void GatherStatistics() override;
  bool DoCalculations() override { return true; }

 private:
  std::string m_groupFile;
  System::Proc::ProcLoadAvg m_loadavg;
};

}  // namespace System::Groups
