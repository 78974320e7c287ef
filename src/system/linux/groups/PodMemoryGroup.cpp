#include "system/linux/groups/PodMemoryGroup.h"

#include <utility>

#include "system/linux/FileSystemPrefix.h"
#include "system/linux/groups/DockerMemoryGroup.h"
#include "system/linux/pods/PodConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;
using Common::Metrics::MetricList;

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
  // The other statistics are levels, which go down as they please.
  const std::optional<MetricList> diffs = DiffAndStore(pod, reading, &IsMemoryDifferenced);
  if (!diffs) {
    return;  // a page-fault sum went down: only the baseline this cycle
  }
  // The baseline is already replaced when the total cannot be had: the next
  // cycle differences against this cycle's reading.
  std::optional<MetricList> metrics = ReadMemoryRecordMetrics(m_memInfo, *diffs, std::get<0>(reading));
  if (metrics) {
    AppendRecord(System::Pod::Constants::Memory::GROUP_NAME, pod.GetSanitizedPodID(), std::move(*metrics),
                 std::move(std::get<1>(reading)), elapsed);
  }
}

}  // namespace System::Groups
