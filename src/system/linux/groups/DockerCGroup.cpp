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

std::atomic<std::int32_t> DockerCGroup::expirationCounter{0};

using CGroupCycle::EraseAbsent;

DockerCGroup::DockerCGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                           bool collectResources, Common::Metrics::CollectionType collectionType)
    : CGroupItemGroup(interval, groupName, streamTopic, collectResources, collectionType),
      m_listContainers(&System::Docker::ContainerFactory::GetAllContainers) {}

DockerCGroup::~DockerCGroup() = default;

void DockerCGroup::GatherStatistics() {
  m_metrics.clear();
  const ContainerList containers = m_listContainers();
  if (containers.empty()) {
    return;
  }
  PrepareGroup();

  CGroupCycle::ItemVisits visits(m_lastRead, m_metrics, m_name, "container");
  for (const auto& container : containers) {
    visits.Visit(container.GetContainerID(), m_stored,
                 [&](const time_duration& elapsed) { PopulateContainer(container, elapsed); });
  }

  PopulateNonResource(visits.Smallest());

  if (CountCycle()) {
    CheckExpiredContainers(containers);
  }
}

bool DockerCGroup::CountCycle() {
  return CGroupCycle::CountCycle(expirationCounter, EXPIRY_CYCLES);
}

void DockerCGroup::CheckExpiredContainers(const ContainerList& containers) {
  std::set<std::string> present;
  for (const auto& container : containers) {
    present.insert(container.GetContainerID());
  }
  // The read time and the processes go too, so that the maps stay bounded
  // as containers come and go; a container listed again after this is a
  // first sighting. The known-resource list keeps its keys, so such a
  // container's records do not count as new data again.
  EraseAbsent(m_prev, present);
  EraseAbsent(m_prevMultiInstance, present);
  EraseAbsent(m_lastRead, present);
  EraseAbsent(m_containerIdToPids, present);
}

bool DockerCGroup::isContainerNewStarted(const std::string& containerID, const PidSet& pids) const {
  const auto stored = m_containerIdToPids.find(containerID);
  if (stored == m_containerIdToPids.end()) {
    return true;
  }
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

Common::Metrics::MetricList DockerCGroup::DiffAndStore(const System::Docker::Container& container,
                                                       const System::Docker::MetricData& reading) {
  const std::string& id = container.GetContainerID();
  PidSet pids = container.GetContainerPIDs();
  Common::Metrics::MetricList diffs =
      DiffStored(id, std::get<0>(reading), [&] { return isContainerNewStarted(id, pids); });
  StoreReading(id, std::move(pids), reading);
  return diffs;
}

void DockerCGroup::ReportInstances(const System::Docker::Container& container,
                                   std::vector<System::Docker::MetricData> reading,
                                   const CGroupInstances::RecordNames& names, const time_duration& elapsed) {
  const std::string& id = container.GetContainerID();
  PidSet pids = container.GetContainerPIDs();
  auto matched = MatchStored(id, reading, [&] { return isContainerNewStarted(id, pids); });
  StoreReadings(id, std::move(pids), std::move(reading));
  AppendInstanceRecords(std::move(matched), id, names, elapsed);
}

}  // namespace System::Groups
