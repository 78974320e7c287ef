#include "system/linux/groups/PodMemoryGroup.h"

#include <utility>

#include "common/metrics/CollectionData.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/groups/DockerMemoryGroup.h"
#include "system/linux/pods/PodConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

PodMemoryGroup::PodMemoryGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                               bool collectResources, Common::Metrics::CollectionType collectionType)
    : PodGroup(interval, groupName, streamTopic, collectResources, collectionType),
      m_memInfo(System::getFSPrefix() + "/proc/meminfo") {}

PodMemoryGroup::~PodMemoryGroup() = default;

void PodMemoryGroup::PopulatePod(const System::Pod::Pod& pod, const time_duration& elapsed) {
  System::Pod::MetricData reading = pod.GetMemoryData();
  if (std::get<0>(reading).empty() && std::get<1>(reading).empty()) {
    // No memory directory: the baseline stays as it was.
    return;
  }
  const std::string& id = pod.GetSanitizedPodID();
  ContainerIDSet containerIDs = pod.GetPodContainerIDs();

  MetricList diffs;
  const auto previous = m_prev.find(id);
  if (previous != m_prev.end()) {
    const auto& previousMetrics = std::get<0>(previous->second);
    if (previousMetrics.size() == std::get<0>(reading).size() && !isPodNewStarted(id, containerIDs)) {
      ComputeDiffs(std::get<0>(reading), previousMetrics, diffs);
    }
  }
  MetricList metrics = std::get<0>(reading);
  PropertyList properties = std::get<1>(reading);
  StoreReading(id, std::move(containerIDs), std::move(reading));

  // The baseline is already replaced when the total cannot be had: the next
  // cycle differences against this cycle's reading.
  const auto total = ReadMemTotal(m_memInfo);
  if (!total) {
    return;
  }
  MetricList recordMetrics = MemoryRecordMetrics(diffs, metrics, *total);
  AddKnownResource(id);
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(CollectionData(System::Pod::Constants::Memory::GROUP_NAME, elapsed, 0.0),
                         std::make_pair(std::move(recordMetrics), std::move(properties)));
}

}  // namespace System::Groups
