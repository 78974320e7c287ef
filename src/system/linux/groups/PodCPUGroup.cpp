#include "system/linux/groups/PodCPUGroup.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/logging/Log.h"
#include "common/metrics/CollectionData.h"
#include "system/linux/pods/PodConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;
using Common::Logging::debug;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

PodCPUGroup::PodCPUGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                         bool collectResources, Common::Metrics::CollectionType collectionType)
    : PodGroup(interval, groupName, streamTopic, collectResources, collectionType) {}

PodCPUGroup::~PodCPUGroup() = default;

void PodCPUGroup::PopulatePod(const System::Pod::Pod& pod, const time_duration& elapsed) {
  System::Pod::MetricData reading = pod.GetCPUData();
  if (std::get<0>(reading).empty() && std::get<1>(reading).empty()) {
    // No CPU directory: the baseline stays as it was.
    Log::Get()(debug) << "No pod CPU collection, no raw metrics available";
    return;
  }
  std::optional<MetricList> diffs = DiffAndStore(pod, reading);
  // First reading, changed containers, a changed cpu.stat key set, a reading
  // without metrics or a counter that went down (a container directory
  // missing from the sum during teardown): only the baseline is taken this
  // cycle.
  if (diffs && !diffs->empty()) {
    AppendRecord(System::Pod::Constants::CPU::GROUP_NAME, pod.GetSanitizedPodID(), std::move(*diffs),
                 std::move(std::get<1>(reading)), elapsed);
  }
}

void PodCPUGroup::PopulateNonResource(const time_duration& smallestElapsed) {
  // At this point the records are the cycle's "Pod_CPU" records, so this
  // counts the pods reported, not those listed.
  const std::uint64_t count = m_metrics.size();
  Log::Get()(debug) << "Pod count is " << count;
  if (count == 0) {
    return;
  }
  MetricList metrics;
  metrics.emplace_back(POD_COUNT_METRIC, count);
  PropertyList properties;
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(CollectionData(POD_COUNT_GROUP_NAME, smallestElapsed, 0.0),
                         std::make_pair(std::move(metrics), std::move(properties)));
}

}  // namespace System::Groups
