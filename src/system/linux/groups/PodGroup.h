#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/CollectionType.h"
#include "common/metrics/Metric.h"
#include "system/linux/groups/CGroupItemGroup.h"
#include "system/linux/pods/Pod.h"

namespace System::Groups {

// Base of every per-pod counter group, the pod twin of DockerCGroup: one
// cycle lists the pods anew, hands each to the derived group's hook with the
// time since this group's previous reading of it, then calls the
// once-per-cycle hook. A pod is known by its sanitized id; it counts as
// restarted when its set of container ids changed.
//
// A derived hook stores its reading with StoreReading/StoreReadings; only
// then is the pod's read time renewed (see CGroupCycle::ItemVisits).
//
// Threads: a group never runs two cycles at once, so its maps need no lock.
// The pruning counter is shared by every pod group of the process.
class PodGroup : public CGroupItemGroup {
 public:
  using PodList = std::vector<System::Pod::Pod>;
  using PodLister = std::function<PodList()>;
  using ContainerIDSet = std::set<std::string>;

  // A pod group cycle in every 101 that found pods, counted over all pod
  // groups together, drops what is stored for pods that have gone.
  static constexpr std::int32_t EXPIRY_CYCLES = 100;

  PodGroup(boost::posix_time::time_duration interval, const std::string& groupName, const std::string& streamTopic,
           bool collectResources, Common::Metrics::CollectionType collectionType);
  ~PodGroup() override;

  void GatherStatistics() override;

  // Reads the pod and appends its records. A throw skips only this pod for
  // the cycle; whatever the hook appended is taken back.
  virtual void PopulatePod(const System::Pod::Pod& pod, const boost::posix_time::time_duration& elapsed) = 0;

  // Drops the readings, read times, container-id sets and known resources of
  // the pod ids that are not in the list; a pod listed again later is a
  // first sighting, and new data again.
  void CheckExpiredPods(const PodList& pods);

  // True for a pod id without a stored container-id set or whose set changed
  // (containers added, removed or replaced); logged at debug severity.
  bool isPodNewStarted(const std::string& podID, const ContainerIDSet& containerIDs) const;

  // Discovery seam; the default lists the host's pods.
  void SetPodLister(PodLister lister) { m_listPods = std::move(lister); }

  static std::int32_t GetExpirationCounter() { return expirationCounter.load(); }
  static void SetExpirationCounter(std::int32_t value) { expirationCounter.store(value); }

 protected:
  // Stores a single-instance reading (raw, undifferenced) and the container
  // ids it was taken with, and marks the pod as read in this cycle.
  void StoreReading(const std::string& podID, ContainerIDSet containerIDs, System::Pod::MetricData reading);
  // The same for groups that read several instances per pod.
  void StoreReadings(const std::string& podID, ContainerIDSet containerIDs,
                     std::vector<System::Pod::MetricData> readings);

  // The growth of the pod's single-instance reading since its stored one
  // (see DiffStored; nothing when a counter went down); then stores a copy
  // of the reading, which is the baseline in either case.
  std::optional<Common::Metrics::MetricList> DiffAndStore(const System::Pod::Pod& pod,
                                                          const System::Pod::MetricData& reading,
                                                          const CounterFilter& isCounter = nullptr);
  // Pairs the pod's instances with its stored ones (see MatchStored), stores
  // them, and appends a record per pair under `names`.
  void ReportInstances(const System::Pod::Pod& pod, std::vector<System::Pod::MetricData> reading,
                       const CGroupInstances::RecordNames& names, const boost::posix_time::time_duration& elapsed);

  std::map<std::string, ContainerIDSet> m_podIdToContainerIds;

 private:
  static std::atomic<std::int32_t> expirationCounter;

  PodLister m_listPods;
};

}  // namespace System::Groups
