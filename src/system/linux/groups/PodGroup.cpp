/*
 * Runs the per-pod cycle on top of CGroupItemGroup. GatherStatistics clears the cycle's records,
 * lists pods through the replaceable lister, and passes VisitItems a key function (the sanitized
 * id) and a callback into the derived PopulatePod. Derived hooks difference and store through
 * DiffAndStore or ReportInstances. Both decide whether a pod restarted by comparing its current
 * container-id set with the one stored beside its last reading, then replace that set. When
 * VisitItems reports that the shared expiration counter came due, CheckExpiredPods prunes the
 * stored state of pods no longer listed.
 */
#include "system/linux/groups/PodGroup.h"

#include <utility>

#include "common/logging/Log.h"
#include "system/linux/groups/CGroupCycle.h"
#include "system/linux/pods/PodFactory.h"

namespace System::Groups {

using boost::posix_time::time_duration;
using Common::Logging::debug;
using Common::Logging::Log;

// Static, so every pod group in the process advances this one counter; it goes to VisitItems with
// EXPIRY_CYCLES, and its answer decides whether this cycle prunes.
std::atomic<std::int32_t> PodGroup::expirationCounter{0};

PodGroup::PodGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                   bool collectResources, Common::Metrics::CollectionType collectionType)
    : CGroupItemGroup(interval, groupName, streamTopic, collectResources, collectionType, "pod"),
      m_listPods(&System::Pod::PodFactory::GetAllPods) {}

PodGroup::~PodGroup() = default;

void PodGroup::GatherStatistics() {
  // Cleared before any hook runs, so the records the hooks append, and any count taken from them,
  // belong to this cycle only.
  m_metrics.clear();
  const PodList pods = m_listPods();
  const bool expire = VisitItems(
      pods, "pod", [](const System::Pod::Pod& pod) -> const std::string& { return pod.GetSanitizedPodID(); },
      [this](const System::Pod::Pod& pod, const time_duration& elapsed) { PopulatePod(pod, elapsed); },
      expirationCounter, EXPIRY_CYCLES);
  if (expire) {
    // Pruning is checked against this cycle's listing only, so a pod missing from a single listing
    // loses its baseline and is a first sighting when it is listed again.
    CheckExpiredPods(pods);
  }
}

void PodGroup::CheckExpiredPods(const PodList& pods) {
  std::set<std::string> present;
  for (const auto& pod : pods) {
    present.insert(pod.GetSanitizedPodID());
  }
  // The container-id sets go with the readings (see EraseAbsentReadings).
  EraseAbsentReadings(present);
  // Dropping the set makes isPodNewStarted return true for the pod if it is listed again.
  CGroupCycle::EraseAbsent(m_podIdToContainerIds, present);
}

bool PodGroup::isPodNewStarted(const std::string& podID, const ContainerIDSet& containerIDs) const {
  const auto stored = m_podIdToContainerIds.find(podID);
  if (stored == m_podIdToContainerIds.end()) {
    Log::Get()(debug) << m_name << " - Pod containers were unknown for pod " << podID;
    return true;
  }
  // std::set compares sorted contents, so the same ids found in a different order count as
  // unchanged; one id replaced, e.g. {a,b} becoming {a,c}, counts as a restart.
  if (stored->second == containerIDs) {
    Log::Get()(debug) << m_name << " - Pod containers are unchanged for pod " << podID;
    return false;
  }
  Log::Get()(debug) << m_name << " - Pod containers have changed for pod " << podID;
  return true;
}

void PodGroup::StoreReading(const std::string& podID, ContainerIDSet containerIDs, System::Pod::MetricData reading) {
  // Overwritten on every store, so the next restart check compares against the set taken with this
  // reading.
  m_podIdToContainerIds[podID] = std::move(containerIDs);
  m_prev[podID] = std::move(reading);
  m_stored = true;
}

void PodGroup::StoreReadings(const std::string& podID, ContainerIDSet containerIDs,
                             std::vector<System::Pod::MetricData> readings) {
  m_podIdToContainerIds[podID] = std::move(containerIDs);
  m_prevMultiInstance[podID] = std::move(readings);
  m_stored = true;
}

std::optional<Common::Metrics::MetricList> PodGroup::DiffAndStore(const System::Pod::Pod& pod,
                                                                  const System::Pod::MetricData& reading,
                                                                  const CounterFilter& isCounter) {
  const std::string& id = pod.GetSanitizedPodID();
  ContainerIDSet containerIDs = pod.GetPodContainerIDs();
  // The restart check is a callback that captures containerIDs by reference; it must run inside
  // DiffStored, before StoreReading below moves that set into the map.
  std::optional<Common::Metrics::MetricList> diffs = DiffStored(
      id, std::get<0>(reading), [&] { return isPodNewStarted(id, containerIDs); }, isCounter);
  // Stored whether or not a diff came back, so a first sighting, a restart or a falling counter
  // still leaves this reading as the baseline.
  StoreReading(id, std::move(containerIDs), reading);
  return diffs;
}

void PodGroup::ReportInstances(const System::Pod::Pod& pod, std::vector<System::Pod::MetricData> reading,
                               const CGroupInstances::RecordNames& names, const time_duration& elapsed) {
  const std::string& id = pod.GetSanitizedPodID();
  ContainerIDSet containerIDs = pod.GetPodContainerIDs();
  // Matching reads the previous instances, so it must run before StoreReadings replaces them; the
  // records are appended only after storing.
  auto matched = MatchStored(id, reading, [&] { return isPodNewStarted(id, containerIDs); });
  StoreReadings(id, std::move(containerIDs), std::move(reading));
  AppendInstanceRecords(std::move(matched), id, names, elapsed);
}

}  // namespace System::Groups
