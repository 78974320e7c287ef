#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/CollectionType.h"
#include "common/metrics/Metric.h"
#include "common/metrics/MetricGroup.h"
#include "system/linux/docker/Container.h"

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
class DockerCGroup : public Common::Metrics::MetricGroup {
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
  bool DoCalculations() override { return true; }

  // Called once per cycle before the first container, only when there is one.
  virtual void PrepareGroup() {}
  // Reads the container and appends its records. A throw skips only this
  // container for the cycle; whatever the hook appended is taken back.
  virtual void PopulateContainer(const System::Docker::Container& container,
                                 const boost::posix_time::time_duration& elapsed) = 0;
  // Called once per cycle after the last container, only when there was one,
  // with the smallest non-zero elapsed time of the cycle (zero when every
  // container was new).
  virtual void PopulateNonResource(const boost::posix_time::time_duration& smallestElapsed);

  // Drops everything stored for the ids that are not in the list.
  void CheckExpiredContainers(const ContainerList& containers);

  // Position-by-position growth, modulo 2^64, of lists that line up (same
  // length, same name at every position); appends nothing otherwise. Both
  // values must be unsigned 64-bit, else std::bad_variant_access.
  static void ComputeDiffs(const std::vector<Common::Metrics::Metric>& current,
                           const std::vector<Common::Metrics::Metric>& previous,
                           std::vector<Common::Metrics::Metric>& results);

  // True for an id without stored processes, or when none of the stored
  // processes is still there (two empty sets share none): a restart under
  // the same id.
  bool isContainerNewStarted(const std::string& containerID, const PidSet& pids) const;

  Common::Metrics::CollectionType GetCollectionType() const { return m_collectionType; }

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

  std::map<std::string, boost::posix_time::ptime> m_lastRead;
  std::map<std::string, System::Docker::MetricData> m_prev;
  std::map<std::string, std::vector<System::Docker::MetricData>> m_prevMultiInstance;
  std::map<std::string, PidSet> m_containerIdToPids;
  Common::Metrics::CollectionType m_collectionType;

 private:
  // True when this cycle's turn of the shared counter runs the expiry.
  static bool CountCycle();

  static std::atomic<std::int32_t> expirationCounter;

  ContainerLister m_listContainers;
  bool m_stored = false;  // the current hook stored a reading
};

}  // namespace System::Groups
