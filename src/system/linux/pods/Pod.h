#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/SeverityLevels.h"
#include "common/metrics/Metric.h"
#include "system/linux/docker/Container.h"
#include "system/linux/utility/Utils.h"

namespace System::Pod {

// The content of one record: its metrics and its properties.
using MetricData = System::Docker::MetricData;

// Inodes of the net/dev files already counted in the current pod network
// cycle (a network namespace is counted once per cycle, for the first pod
// that reaches it). Touched only by the pod network group's task.
extern std::set<std::uint64_t> iNodes;
// Starts a network cycle: forgets the namespaces counted so far and marks the
// host's own (that of process 1) as counted, so no pod reports it.
void CleanupINodes();
// Forgets the interface decisions not needed since the last CleanupINodes
// (the interfaces of pods that are gone: veth names are new for each pod),
// so that the cache holds only the interfaces of the current cycle. Called
// by the pod network group's expiry, on that group's task.
void ExpireInterfaceCache();
// How many interface decisions are kept.
std::size_t InterfaceCacheSize();

// The running total of a pod reading plus one container directory's list:
// metrics paired by name, a name only in `total` keeps its value, names only
// in `next` follow in their order. "Delta" (the host's processor total, the
// same for every directory) keeps the total's value.
std::vector<Common::Metrics::Metric> Sum(const std::vector<Common::Metrics::Metric>& total,
                                         const std::vector<Common::Metrics::Metric>& next);

// One Kubernetes pod as the cgroup v1 trees show it: its cgroup directory
// name, the id derived from it, and per controller the directories of its
// containers. Every reading adds up the counters of all container directories
// and reads the files anew.
class Pod {
 public:
  Pod(const std::string& cgroupPodID, const std::pair<CGroupType, std::vector<std::string>>& location);

  // Merges further container directories of a controller; a path already
  // recorded for that controller, or a container id already known, is kept once.
  void AddLocation(CGroupType type, const std::vector<std::string>& locations);

  const std::string& GetCGroupPodID() const { return m_cgroupPodID; }
  const std::string& GetSanitizedPodID() const { return m_sanitizedPodID; }
  const std::map<CGroupType, std::vector<std::string>>& GetLocations() const { return m_locations; }

  std::set<std::string> GetPodContainerIDs() const;
  // The task ids of every container directory of the Pids controller.
  std::vector<std::string> getPIDs() const;

  MetricData GetCPUData() const;
  MetricData GetMemoryData() const;
  // Per container directory and device (when collectResources) one record,
  // then the summary over all of them; empty when no directory has a device.
  // `directories`, when given, receives beside each record the container
  // directory it was read from (empty for the summary).
  std::vector<MetricData> GetIOData(bool collectResources, std::vector<std::string>* directories = nullptr) const;
  // At most one record: the counters of the namespaces of the pod's tasks that
  // no one has counted in this cycle, bridges and bridge ports left out.
  std::vector<MetricData> GetNetworkData() const;

  void log(const Common::Logging::SeverityLevels& severity) const;

  // The pod id of a cgroup directory name: the Kubernetes uid without
  // separators, whichever naming the cgroup driver uses.
  static std::string PodID(const std::string& cgroupPodID);

 private:
  MetricData Summed(CGroupType type, const char* missing,
                    std::vector<Common::Metrics::Metric> (*read)(const std::string&)) const;
  void addContainerID(const std::string& location);

  std::string m_cgroupPodID;
  std::string m_sanitizedPodID;
  std::map<CGroupType, std::vector<std::string>> m_locations;
  std::vector<std::string> m_containerIDs;
};

}  // namespace System::Pod
