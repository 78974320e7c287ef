#include "system/linux/groups/PodDiskIOGroup.h"

#include <utility>
#include <vector>

#include "system/linux/pods/PodConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;

PodDiskIOGroup::PodDiskIOGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                               bool collectResources, Common::Metrics::CollectionType collectionType)
    : PodGroup(interval, groupName, streamTopic, collectResources, collectionType) {}

PodDiskIOGroup::~PodDiskIOGroup() = default;

void PodDiskIOGroup::PopulatePod(const System::Pod::Pod& pod, const time_duration& elapsed) {
  std::vector<System::Pod::MetricData> reading = pod.GetIOData(m_collectResources);
  if (reading.empty()) {
    // No block I/O directory, or no device in it: the baseline stays.
    return;
  }
  namespace Disk = System::Pod::Constants::Disk;
  ReportInstances(pod, std::move(reading), {Disk::RESOURCE_GROUP_NAME, Disk::SUMMARY_GROUP_NAME}, elapsed);
}

}  // namespace System::Groups
