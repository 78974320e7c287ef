/*
 * Runs the network container cycle under one process-wide mutex. Each container's per-namespace
 * traffic goes through the base's instance matching. An empty reading leaves the stored baseline
 * as it was.
 */
#include "system/linux/groups/DockerNetworkIOGroup.h"

#include <utility>
#include <vector>

#include "system/linux/docker/DockerConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;

DockerNetworkIOGroup::DockerNetworkIOGroup(time_duration interval, const std::string& groupName,
                                           const std::string& streamTopic, bool collectResources,
                                           Common::Metrics::CollectionType collectionType)
    : DockerCGroup(interval, groupName, streamTopic, collectResources, collectionType) {}

DockerNetworkIOGroup::~DockerNetworkIOGroup() = default;

std::mutex& DockerNetworkIOGroup::CycleMutex() {
  // A function-local static, so there is one mutex for every instance, initialized on first use in
  // a thread-safe way.
  static std::mutex mutex;
  return mutex;
}

void DockerNetworkIOGroup::GatherStatistics() {
  // Held across the whole base cycle: listing, every hook and the expiry check.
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
  namespace Network = System::Docker::Constants::Network;
  ReportInstances(container, std::move(reading), {Network::RESOURCE_GROUP_NAME, Network::SUMMARY_GROUP_NAME}, elapsed);
}

}  // namespace System::Groups
