#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"
#include "system/linux/proc/ProcTimeConverter.h"

namespace System::Groups {

// Columns of a processor line of /proc/stat, in file order. Kernels before
// 2.6.33 write the first nine only.
enum class StatIndex : std::size_t { user = 0, nice, sys, idle, wait, irq, softirq, steal, guest, guest_nice };

namespace Metrics {
// Positions of the summed tick values of one cycle.
enum class MetricIndex : std::size_t {
  busy = 0,
  other,
  user,
  system,
  idle,
  wait,
  steal,
  guest,
  nice,
  delta,
  guest_nice
};
inline constexpr std::size_t METRIC_INDEX_SIZE = 11;
}  // namespace Metrics

// The "CPU" group: per-processor tick counters of /proc/stat turned into
// milliseconds spent per interval. Produces one "CPU_By_Processor" record per
// processor when resources are collected and one "CPU_Summary" record for
// the host whenever any tick elapsed. The first reading of a processor only
// serves as the base of the next cycle's difference.
class CPUProcessorGroup : public Common::Metrics::MetricGroup {
 public:
  CPUProcessorGroup(const std::string& fileName, boost::posix_time::time_duration interval,
                    const std::string& groupName, const std::string& streamTopic, bool collectResources);
  // Reads the file-system prefix followed by "/proc/stat".
  CPUProcessorGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                    const std::string& streamTopic, bool collectResources);
  ~CPUProcessorGroup() override;

  void GatherStatistics() override;
  // False when the cycle must send nothing: the file could not be read or
  // the number of processors changed.
  bool DoCalculations() override;

 private:
  using Reading = std::vector<std::uint64_t>;

  // Forgets a processor's readings, so that it reports again only after two
  // fresh readings.
  void ResetEntry(std::size_t processor);
  // Ticks one counter of one processor can have advanced between two
  // readings at most.
  std::uint64_t MaxTicksPerCycle() const;

  std::string m_filename;
  std::vector<Reading> m_currentData;
  std::vector<Reading> m_previousData;
  boost::posix_time::ptime m_lastRead;
  boost::posix_time::time_duration m_actualInterval;
  System::Proc::ProcTimeConverter m_procTimeConverter;
  bool m_oldKernel;

  // What GatherStatistics tells DoCalculations about this cycle.
  bool m_readFailed = false;
  bool m_processorCountChanged = false;
};

}  // namespace System::Groups
