#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/Metric.h"
#include "common/metrics/MetricGroup.h"
#include "system/linux/proc/ProcMemInfo.h"
#include "system/linux/proc/ProcVmStat.h"

namespace System::Groups {

// Positions of the paging counters (bytes) in one vmstat reading.
enum class DiffStatIndex : std::size_t { pagesIn = 0, pagesOut = 1 };

// The "Memory" group: swap, buffer, cache and real-memory figures of
// /proc/meminfo as read, and the bytes paged in and out since the previous
// cycle from /proc/vmstat, in one "Memory" record. All values are bytes.
class LinuxMemoryGroup : public Common::Metrics::MetricGroup {
 public:
  // Reads the file-system prefix followed by "/proc/meminfo" and "/proc/vmstat".
  LinuxMemoryGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                   const std::string& streamTopic, bool collectResources);
  ~LinuxMemoryGroup() override;

  void GatherStatistics() override;
  // True exactly when a record was made.
  bool DoCalculations() override;

  void CollectMeminfoSnapshot();
  void CollectVmstatSnapshot();

 private:
  System::Proc::ProcMemInfo m_memInfo;
  System::Proc::ProcVmStat m_vmstat;
  std::vector<std::uint64_t> m_diffMetrics;
  std::vector<std::uint64_t> m_previousDiffMetrics;
  std::vector<Common::Metrics::Metric> m_streamableMetrics;
  boost::posix_time::ptime m_lastRead;
  boost::posix_time::time_duration m_actualInterval;
  // When m_previousDiffMetrics was read: the page differences span the time
  // since then, which is longer than one cycle after a failed vmstat reading.
  boost::posix_time::ptime m_previousDiffRead;
};

}  // namespace System::Groups
