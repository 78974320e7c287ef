#include "system/linux/groups/DockerDiskIOGroup.h"

#include <utility>
#include <vector>

#include "system/linux/docker/DockerConstants.h"
#include "system/linux/groups/CGroupInstances.h"

namespace System::Groups {

using boost::posix_time::time_duration;

DockerDiskIOGroup::DockerDiskIOGroup(time_duration interval, const std::string& groupName,
                                     const std::string& streamTopic, bool collectResources,
                                     Common::Metrics::CollectionType collectionType)
    : DockerCGroup(interval, groupName, streamTopic, collectResources, collectionType) {}

DockerDiskIOGroup::~DockerDiskIOGroup() = default;

void DockerDiskIOGroup::PopulateContainer(const System::Docker::Container& container, const time_duration& elapsed) {
  std::vector<System::Docker::MetricData> reading = container.GetIOData(m_collectResources);
  if (reading.empty()) {
    // No block I/O directory, or no device in it: the baseline stays.
    return;
  }
  const std::string& id = container.GetContainerID();
  PidSet pids = container.GetContainerPIDs();

  std::vector<CGroupInstances::Matched> matched;
  const auto previous = m_prevMultiInstance.find(id);
  if (previous != m_prevMultiInstance.end() && !isContainerNewStarted(id, pids)) {
    matched = CGroupInstances::Match(previous->second, reading, &DockerCGroup::ComputeDiffs);
  }
  StoreReadings(id, std::move(pids), std::move(reading));

  namespace Disk = System::Docker::Constants::Disk;
  CGroupInstances::AppendRecords(
      std::move(matched), id, {Disk::RESOURCE_GROUP_NAME, Disk::SUMMARY_GROUP_NAME}, elapsed,
      [this](const std::string& key) { AddKnownResource(key); }, [this] { return IsNewData(); }, m_metrics);
}

}  // namespace System::Groups
