/*
 * Drives one container cycle. GatherStatistics lists the containers once and visits each with the
 * derived group's PopulateContainer hook. On the cycles the shared counter selects, it drops the
 * state of IDs absent from that same list. The hooks call DiffAndStore or ReportInstances, which
 * compare a reading with the stored baseline before replacing it. The stored process set is what
 * tells a restart from a container that kept running.
 */
#include "system/linux/groups/DockerCGroup.h"

#include <exception>
#include <iterator>
#include <utility>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "system/linux/docker/ContainerFactory.h"
#include "system/linux/groups/CGroupCycle.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::debug;
using Common::Logging::Log;

// One counter for every container group of the process, starting at zero; it is handed to
// VisitItems with EXPIRY_CYCLES to pick the expiry cycles.
std::atomic<std::int32_t> DockerCGroup::expirationCounter{0};

DockerCGroup::DockerCGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                           bool collectResources, Common::Metrics::CollectionType collectionType)
    : CGroupItemGroup(interval, groupName, streamTopic, collectResources, collectionType, "container"),
      m_listContainers(&System::Docker::ContainerFactory::GetAllContainers) {}

DockerCGroup::~DockerCGroup() = default;

void DockerCGroup::GatherStatistics() {
  m_metrics.clear();
  // Listed once: the expiry check judges presence by exactly the containers that were visited.
  const ContainerList containers = m_listContainers();
  const bool expire = VisitItems(
      containers, "container",
      [](const System::Docker::Container& container) -> const std::string& { return container.GetContainerID(); },
      [this](const System::Docker::Container& container, const time_duration& elapsed) {
        PopulateContainer(container, elapsed);
      },
      expirationCounter, EXPIRY_CYCLES);
  if (expire) {
    CheckExpiredContainers(containers);
  }
}

void DockerCGroup::CheckExpiredContainers(const ContainerList& containers) {
  // Duplicate IDs collapse here; an empty list leaves the set empty, so every stored container
  // counts as absent.
  std::set<std::string> present;
  for (const auto& container : containers) {
    present.insert(container.GetContainerID());
  }
  // The processes go with the readings (see EraseAbsentReadings).
  EraseAbsentReadings(present);
  CGroupCycle::EraseAbsent(m_containerIdToPids, present);
}

bool DockerCGroup::isContainerNewStarted(const std::string& containerID, const PidSet& pids) const {
  const auto stored = m_containerIdToPids.find(containerID);
  if (stored == m_containerIdToPids.end()) {
    return true;
  }
  // One shared PID is enough to mean the same container kept running. Example: stored {10, 11} and
  // current {11, 12} share 11, so false; current {20} shares none, so true.
  for (const auto pid : pids) {
    if (stored->second.count(pid) != 0) {
      return false;
    }
  }
  return true;
}

void DockerCGroup::StoreReading(const std::string& containerID, PidSet pids, System::Docker::MetricData reading) {
  m_containerIdToPids[containerID] = std::move(pids);
  m_prev[containerID] = std::move(reading);
  m_stored = true;
}

void DockerCGroup::StoreReadings(const std::string& containerID, PidSet pids,
                                 std::vector<System::Docker::MetricData> readings) {
  m_containerIdToPids[containerID] = std::move(pids);
  m_prevMultiInstance[containerID] = std::move(readings);
  m_stored = true;
}

std::optional<Common::Metrics::MetricList> DockerCGroup::DiffAndStore(const System::Docker::Container& container,
                                                                      const System::Docker::MetricData& reading,
                                                                      const CounterFilter& isCounter) {
  const std::string& id = container.GetContainerID();
  PidSet pids = container.GetContainerPIDs();
  // The restart test runs inside DiffStored while pids is still intact and the old baseline still
  // stored; pids is moved and the baseline replaced only after DiffStored returns.
  std::optional<Common::Metrics::MetricList> diffs = DiffStored(
      id, std::get<0>(reading), [&] { return isContainerNewStarted(id, pids); }, isCounter);
  StoreReading(id, std::move(pids), reading);
  return diffs;
}

void DockerCGroup::ReportInstances(const System::Docker::Container& container,
                                   std::vector<System::Docker::MetricData> reading,
                                   const CGroupInstances::RecordNames& names, const time_duration& elapsed) {
  const std::string& id = container.GetContainerID();
  PidSet pids = container.GetContainerPIDs();
  // Matching has to see the previous instances, so it runs before StoreReadings overwrites them
  // and takes the reading by move.
  auto matched = MatchStored(id, reading, [&] { return isContainerNewStarted(id, pids); });
  StoreReadings(id, std::move(pids), std::move(reading));
  AppendInstanceRecords(std::move(matched), id, names, elapsed);
}

}  // namespace System::Groups
