#include "system/linux/groups/DockerCPUGroup.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/logging/Log.h"
#include "common/metrics/CollectionData.h"
#include "system/linux/docker/DockerConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;
using Common::Metrics::CollectionData;
using Common::Metrics::Metric;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

DockerCPUGroup::DockerCPUGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                               bool collectResources, Common::Metrics::CollectionType collectionType)
    : DockerCGroup(interval, groupName, streamTopic, collectResources, collectionType) {}

DockerCPUGroup::~DockerCPUGroup() = default;

void DockerCPUGroup::PopulateContainer(const System::Docker::Container& container, const time_duration& elapsed) {
  System::Docker::MetricData reading = container.GetCPUData();
  if (std::get<0>(reading).empty() && std::get<1>(reading).empty()) {
    // Nothing to read (no CPU directory): the baseline stays as it was.
    return;
  }
  std::optional<MetricList> diffs = DiffAndStore(container, reading);
  // First reading, restart, a changed cpu.stat key set, a reading without
  // metrics or a counter that went down: only the baseline is taken this
  // cycle.
  if (diffs && !diffs->empty()) {
    AppendRecord(System::Docker::Constants::CPU::GROUP_NAME, container.GetContainerID(), std::move(*diffs),
                 std::move(std::get<1>(reading)), elapsed);
  }
}

void DockerCPUGroup::PopulateNonResource(const time_duration& smallestElapsed) {
  // At this point the records are the cycle's "Docker_CPU" records, so this
  // counts the containers reported, not those listed.
  const std::uint64_t count = m_metrics.size();
  Common::Logging::Log::Get()(Common::Logging::debug) << "Container count is " << count;
  if (count == 0) {
    return;
  }
  MetricList metrics;
  metrics.emplace_back(DOCKER_COUNT_METRIC, count);
  PropertyList properties;
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(CollectionData(DOCKER_COUNT_GROUP_NAME, smallestElapsed, 0.0),
                         std::make_pair(std::move(metrics), std::move(properties)));
}

}  // namespace System::Groups
