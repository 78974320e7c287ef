/*
 * Runs the pod cycle for network counters. Each cycle takes a process-wide mutex, then runs the
 * base cycle, which reads each pod's per-namespace instances. The overrides call the pod layer's
 * CleanupINodes and ExpireInterfaceCache.
 */
#include "system/linux/groups/PodNetworkIOGroup.h"

#include <utility>
#include <vector>

#include "system/linux/pods/PodConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;

PodNetworkIOGroup::PodNetworkIOGroup(time_duration interval, const std::string& groupName,
                                     const std::string& streamTopic, bool collectResources,
                                     Common::Metrics::CollectionType collectionType)
    : PodGroup(interval, groupName, streamTopic, collectResources, collectionType) {}

PodNetworkIOGroup::~PodNetworkIOGroup() = default;

std::mutex& PodNetworkIOGroup::CycleMutex() {
  // A function-local static: one mutex for all instances, created on first use.
  static std::mutex mutex;
  return mutex;
}

void PodNetworkIOGroup::GatherStatistics() {
  // Held across the whole base cycle, listing included, so cycles of two instances cannot
  // interleave on the shared state.
  std::lock_guard<std::mutex> lock(CycleMutex());
  PodGroup::GatherStatistics();
}

void PodNetworkIOGroup::PrepareGroup() {
  System::Pod::CleanupINodes();
}

void PodNetworkIOGroup::ExpireShared() {
  System::Pod::ExpireInterfaceCache();
}

void PodNetworkIOGroup::PopulatePod(const System::Pod::Pod& pod, const time_duration& elapsed) {
  std::vector<System::Pod::MetricData> reading = pod.GetNetworkData();
  // Returning before ReportInstances stores nothing, so under the base's rule this pod's read time
  // is not renewed.
  if (reading.empty()) {
    // The host's namespace, one another pod counted first in this cycle, or
    // no task: the baseline stays.
    return;
  }
  namespace Network = System::Pod::Constants::Network;
  ReportInstances(pod, std::move(reading), {Network::RESOURCE_GROUP_NAME, Network::SUMMARY_GROUP_NAME}, elapsed);
}

}  // namespace System::Groups
