#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/logging/SeverityLevels.h"
#include "common/metrics/Metric.h"
#include "common/metrics/Property.h"
#include "system/linux/utility/Utils.h"

namespace System::Docker {

// The content of one record: its metrics and its properties.
using MetricData = std::tuple<std::vector<Common::Metrics::Metric>, std::vector<Common::Metrics::Property>>;

// Inodes of the net/dev files already counted in the current network cycle
// (a network namespace is counted once per cycle). Used only by the
// container network group's task.
extern std::set<std::uint64_t> iNodes;
// Starts a network cycle: forgets the namespaces counted so far and marks the
// host's own (that of process 1) as counted, so no container reports it.
void CleanupINodes();

// The sixteen counters of a net/dev file, summed over its interfaces, less
// loopback ("lo:" in any case); `found` tells whether any interface row was
// added. Rows that do not have the interface field and sixteen counters are
// skipped; a counter that is not a number throws std::stoull's error.
using NetDevTotals = std::array<std::uint64_t, 16>;
bool AddNetDevText(const std::string& text, NetDevTotals& totals);
// The same, leaving out the rows of the interfaces that `ignored` names (it
// is given the interface name without its colon, and asked only about rows
// that would otherwise be added).
bool AddNetDevText(const std::string& text, NetDevTotals& totals,
                   const std::function<bool(const std::string&)>& ignored);

// What the container and the pod network readings share. ResetINodes starts
// a network cycle on one family's set of counted namespaces: it forgets them
// and marks the host's own (that of process 1) as counted.
void ResetINodes(std::set<std::uint64_t>& counted);
// Adds the net/dev counters of each task's namespace that `counted` does not
// hold yet and marks it counted (a namespace is counted once per cycle);
// `ignored` as for AddNetDevText. True when any interface row was added.
bool AddTasksNetDev(const std::vector<std::string>& tasks, std::set<std::uint64_t>& counted, NetDevTotals& totals,
                    const std::function<bool(const std::string&)>& ignored);
// The network record's metrics: the reported counters under their names.
std::vector<Common::Metrics::Metric> NetDevMetrics(const NetDevTotals& totals);

// What the container and the pod block I/O readings share: adds the blkio
// entries of one cgroup directory to the per-name totals (keys the disk name
// table lacks are skipped) and, when collectResources, hands each device's
// metrics to `device`, in device-text order.
void AddIOData(
    const System::Utility::IOData& data, bool collectResources, std::map<std::string, std::uint64_t>& totals,
    const std::function<void(const std::string& device, std::vector<Common::Metrics::Metric> metrics)>& device);
// The summed record's metrics, in name order.
std::vector<Common::Metrics::Metric> SummedIOMetrics(const std::map<std::string, std::uint64_t>& totals);

// One container found by discovery: its id and its cgroup directory under
// each controller mount. Every reading reads the files anew.
class Container {
 public:
  Container(const std::string& containerID, const std::pair<CGroupType, std::string>& location);

  void AddLocation(CGroupType type, const std::string& location);
  const std::string& GetContainerID() const { return m_containerID; }
  const std::map<CGroupType, std::string>& GetLocations() const { return m_locations; }

  void log(const Common::Logging::SeverityLevels& severity) const;

  MetricData GetCPUData() const;
  MetricData GetMemoryData() const;
  // The per-device records (when collectResources) in device-text order,
  // then the summed record; empty when there is no device.
  std::vector<MetricData> GetIOData(bool collectResources) const;
  // At most one record: the counters of the namespaces of the container's
  // tasks that no one has counted in this cycle.
  std::vector<MetricData> GetNetworkData() const;

  std::set<std::uint64_t> GetContainerPIDs() const;
  // Every piece of the tasks file between line feeds, empty ones included.
  std::vector<std::string> GetContainerTasks() const;
  // The same file's text appended to `text` as it stands; false (and the
  // debug line) when the container has no Pids directory.
  bool AppendTasksText(std::string& text) const;

 private:
  std::vector<std::string> getPIDs() const;
  std::vector<Common::Metrics::Property> Properties(const std::string* resource) const;

  std::string m_containerID;
  std::map<CGroupType, std::string> m_locations;
};

}  // namespace System::Docker
