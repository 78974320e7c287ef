/*
 * Builds one memory record per container. DiffAndStore differences only the two page-fault
 * counters against the stored reading. MemoryRecordMetrics joins those growths with the remaining
 * statistics as read. ReadMemTotal then adds the host's total, read from meminfo under the
 * file-system prefix for every record. A failed total read skips the record, but the new baseline
 * is kept.
 */
#include "system/linux/groups/DockerMemoryGroup.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "common/logging/Log.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/docker/DockerConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;
using Common::Metrics::MetricList;

bool IsMemoryDifferenced(const std::string& name) {
  // A linear, exact, case-sensitive match against the two names.
  return std::any_of(std::begin(MEMORY_DIFFERENCED), std::end(MEMORY_DIFFERENCED),
                     [&](const char* differenced) { return name == differenced; });
}

MetricList MemoryRecordMetrics(const MetricList& diffs, const MetricList& reading, std::uint64_t total) {
  MetricList metrics;
  // Differenced counters come first, in MEMORY_DIFFERENCED order, and only those present in diffs.
  // Example: diffs {Page_Faults 5} with reading {Page_Faults 1000, Major_Page_Faults 3, Usage 42}
  // gives {Page_Faults 5, Usage 42, Total}; raw page-fault values never appear.
  for (const char* name : MEMORY_DIFFERENCED) {
    const auto diff =
        std::find_if(diffs.begin(), diffs.end(), [&](const auto& metric) { return metric.GetName() == name; });
    if (diff != diffs.end()) {
      metrics.push_back(*diff);
    }
  }
  for (const auto& metric : reading) {
    if (!IsMemoryDifferenced(metric.GetName())) {
      metrics.push_back(metric);
    }
  }
  metrics.emplace_back(MEMORY_TOTAL_METRIC, total);
  return metrics;
}

std::optional<std::uint64_t> ReadMemTotal(System::Proc::ProcMemInfo& memInfo) {
  // Read again before each lookup. Only std::runtime_error is turned into nothing; other
  // exceptions reach the caller.
  memInfo.Read();
  try {
    return memInfo.getValueInBytes("MemTotal");
  } catch (const std::runtime_error& e) {
    Common::Logging::Log::Get()(Common::Logging::error)
        << "Unable to retrieve fields from file: " << memInfo.GetFilename() << ". Reason: " << e.what();
    return std::nullopt;
  }
}

std::optional<MetricList> ReadMemoryRecordMetrics(System::Proc::ProcMemInfo& memInfo, const MetricList& diffs,
                                                  const MetricList& reading) {
  const auto total = ReadMemTotal(memInfo);
  if (!total) {
    return std::nullopt;
  }
  return MemoryRecordMetrics(diffs, reading, *total);
}

DockerMemoryGroup::DockerMemoryGroup(time_duration interval, const std::string& groupName,
                                     const std::string& streamTopic, bool collectResources,
                                     Common::Metrics::CollectionType collectionType)
    : DockerCGroup(interval, groupName, streamTopic, collectResources, collectionType),
      m_memInfo(System::getFSPrefix() + "/proc/meminfo") {}

DockerMemoryGroup::~DockerMemoryGroup() = default;

void DockerMemoryGroup::PopulateContainer(const System::Docker::Container& container, const time_duration& elapsed) {
  System::Docker::MetricData reading = container.GetMemoryData();
  if (std::get<0>(reading).empty() && std::get<1>(reading).empty()) {
    // No memory directory: the baseline stays as it was.
    return;
  }
  // The other statistics are levels, which go down as they please.
  const std::optional<MetricList> diffs = DiffAndStore(container, reading, &IsMemoryDifferenced);
  // Only an absent result stops here; an empty difference list still yields a record of the levels
  // and the total.
  if (!diffs) {
    return;  // a page-fault counter went down: only the baseline this cycle
  }
  // The baseline is already replaced when the total cannot be had: the next
  // cycle differences against this cycle's reading.
  std::optional<MetricList> metrics = ReadMemoryRecordMetrics(m_memInfo, *diffs, std::get<0>(reading));
  if (metrics) {
    AppendRecord(System::Docker::Constants::Memory::GROUP_NAME, container.GetContainerID(), std::move(*metrics),
                 std::move(std::get<1>(reading)), elapsed);
  }
}

}  // namespace System::Groups
