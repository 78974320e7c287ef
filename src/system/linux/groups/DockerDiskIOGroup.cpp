/*
 * Hands each container's per-device block I/O reading to the base's instance matching, which
 * yields per-device and summary records once a baseline exists. An empty reading leaves the stored
 * state untouched.
 */
#include "system/linux/groups/DockerDiskIOGroup.h"

#include <utility>
#include <vector>

#include "system/linux/docker/DockerConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;

DockerDiskIOGroup::DockerDiskIOGroup(time_duration interval, const std::string& groupName,
                                     const std::string& streamTopic, bool collectResources,
                                     Common::Metrics::CollectionType collectionType)
    : DockerCGroup(interval, groupName, streamTopic, collectResources, collectionType) {}

DockerDiskIOGroup::~DockerDiskIOGroup() = default;

void DockerDiskIOGroup::PopulateContainer(const System::Docker::Container& container, const time_duration& elapsed) {
  // The group's resource flag is passed into the read itself.
  std::vector<System::Docker::MetricData> reading = container.GetIOData(m_collectResources);
  if (reading.empty()) {
    // No block I/O directory, or no device in it: the baseline stays.
    return;
  }
  namespace Disk = System::Docker::Constants::Disk;
  ReportInstances(container, std::move(reading), {Disk::RESOURCE_GROUP_NAME, Disk::SUMMARY_GROUP_NAME}, elapsed);
}

}  // namespace System::Groups
