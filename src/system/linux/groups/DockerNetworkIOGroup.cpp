#include "system/linux/groups/DockerNetworkIOGroup.h"

#include <utility>
#include <vector>

#include "system/linux/docker/DockerConstants.h"
#include "system/linux/groups/CGroupInstances.h"

namespace System::Groups {

using boost::posix_time::time_duration;

DockerNetworkIOGroup::DockerNetworkIOGroup(time_duration interval, const std::string& groupName,
                                           const std::string& streamTopic, bool collectResources,
                                           Common::Metrics::CollectionType collectionType)
    : DockerCGroup(interval, groupName, streamTopic, collectResources, collectionType) {}

DockerNetworkIOGroup::~DockerNetworkIOGroup() = default;

std::mutex& DockerNetworkIOGroup::CycleMutex() {
  static std::mutex mutex;
  return mutex;
}

void DockerNetworkIOGroup::GatherStatistics() {
  std::lock_guard<std::mutex> lock(CycleMutex());
  DockerCGroup::GatherStatistics();
}

void DockerNetworkIOGroup::PrepareGroup() {
  System::Docker::CleanupINodes();
}

void DockerNetworkIOGroup::PopulateContainer(const System::Docker::Container& container, const time_duration& elapsed) {
  std::vector<System::Docker::MetricData> reading = container.GetNetworkData();
  if (reading.empty()) {
    // The host's namespace, one another container counted first in this
    // cycle, or no task: the baseline stays.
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

  namespace Network = System::Docker::Constants::Network;
  CGroupInstances::AppendRecords(
      std::move(matched), id, {Network::RESOURCE_GROUP_NAME, Network::SUMMARY_GROUP_NAME}, elapsed,
      [this](const std::string& key) { AddKnownResource(key); }, [this] { return IsNewData(); }, m_metrics);
}

}  // namespace System::Groups
