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
#include "system/linux/docker/Container.h"
#include "system/linux/groups/CGroupItemGroup.h"

namespace System::Groups {

// Base of every per-container counter group. One cycle lists the containers
// anew, hands each to the derived group's hook with the time since this
// group's previous reading of it, then calls the once-per-cycle hook. It keeps
// what turns cumulative cgroup counters into per-interval differences: the
// previous raw reading, its time and the container's processes.
//
// A derived hook stores its reading with StoreReading/StoreReadings; only
// then is the container's read time renewed, so that the interval of the
// next record always spans exactly the time its differences cover, also
// after cycles in which the container had nothing to read.
//
// Threads: a group never runs two cycles at once, so its maps need no lock.
// The expiry counter is shared by every container group of the process.
class DockerCGroup : public CGroupItemGroup {
 public:
  using ContainerList = std::vector<System::Docker::Container>;
  using ContainerLister = std::function<ContainerList()>;
  using PidSet = std::set<std::uint64_t>;

  // A container group cycle in every 101, counted over all container groups
  // together, drops the stored samples of containers that have gone.
  static constexpr std::int32_t EXPIRY_CYCLES = 100;

  DockerCGroup(boost::posix_time::time_duration interval, const std::string& groupName, const std::string& streamTopic,
               bool collectResources, Common::Metrics::CollectionType collectionType);
  ~DockerCGroup() override;

  bool IsContainerGroup() const override { return true; }
  void GatherStatistics() override;

  // Reads the container and appends its records. A throw skips only this
  // container for the cycle; whatever the hook appended is taken back.
  virtual void PopulateContainer(const System::Docker::Container& container,
                                 const boost::posix_time::time_duration& elapsed) = 0;

  // Drops everything stored for the ids that are not in the list, their
  // known resources included: one listed again later is new again.
  void CheckExpiredContainers(const ContainerList& containers);

  // True for an id without stored processes, or when none of the stored
  // processes is still there (two empty sets share none): a restart under
  // the same id.
  bool isContainerNewStarted(const std::string& containerID, const PidSet& pids) const;

  // Discovery seam; the default lists the host's containers.
  void SetContainerLister(ContainerLister lister) { m_listContainers = std::move(lister); }

  static std::int32_t GetExpirationCounter() { return expirationCounter.load(); }
  static void SetExpirationCounter(std::int32_t value) { expirationCounter.store(value); }

 protected:
  // Stores a single-instance reading (raw, undifferenced) and the processes
  // it was taken with, and marks the container as read in this cycle.
  void StoreReading(const std::string& containerID, PidSet pids, System::Docker::MetricData reading);
  // The same for groups that read several instances per container.
  void StoreReadings(const std::string& containerID, PidSet pids, std::vector<System::Docker::MetricData> readings);

  // The growth of the container's single-instance reading since its stored
  // one (see DiffStored; nothing when a counter went down); then stores a
  // copy of the reading, which is the baseline in either case.
  std::optional<Common::Metrics::MetricList> DiffAndStore(const System::Docker::Container& container,
                                                          const System::Docker::MetricData& reading,
                                                          const CounterFilter& isCounter = nullptr);
  // Pairs the container's instances with its stored ones (see MatchStored),
  // stores them, and appends a record per pair under `names`.
  void ReportInstances(const System::Docker::Container& container, std::vector<System::Docker::MetricData> reading,
                       const CGroupInstances::RecordNames& names, const boost::posix_time::time_duration& elapsed);

  std::map<std::string, PidSet> m_containerIdToPids;

 private:
  static std::atomic<std::int32_t> expirationCounter;

  ContainerLister m_listContainers;
};

}  // namespace System::Groups
