// Containers and pods that come and go for months: 10,000 of them run
// through a container or pod group, listed through the lister seam, each
// for two cycles in overlapping batches. Every structure the group keeps
// by item (read times, stored readings, restart sets, known resources and
// their index, the pod interface decisions) must hold, after the expiry,
// only what that expiry found listed, and stay small on the way. An id that
// comes back after it was forgotten is new again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/GroupCycles.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/DockerCPUGroup.h"
#include "system/linux/groups/PodDiskIOGroup.h"
#include "system/linux/groups/PodNetworkIOGroup.h"
#include "system/linux/pods/Pod.h"

namespace {

using System::Utility::CGroupType;

constexpr int ITEMS = 10000;
constexpr int PER_CYCLE = 10;  // items that start in each cycle
constexpr int LIFE = 2;        // cycles an item is listed: a baseline, a record
constexpr int LISTED = PER_CYCLE * LIFE;

// One cgroup directory with the counters every item reads (the values never
// change, so every difference is zero and every second reading gives a
// record), and pids directories whose tasks have network namespace files.
class Host {
 public:
  Host() : m_prefix("XKT_FS_PREFIX", m_temp.str()) {
    m_temp.Write("proc/stat", "cpu  10 20 30 40 0 0 0 0 0 0\ncpu0 10 20 30 40 0 0 0 0 0 0\n");
    m_temp.Write("proc/1/net/dev", NetDev("eth0"));
    m_temp.Write("cg/shared/cpuacct.stat", "user 100\nsystem 50\n");
    m_temp.Write("cg/shared/cpu.stat", "nr_periods 40\nnr_throttled 1\nthrottled_time 2\n");
    m_temp.Write("cg/shared/blkio.throttle.io_service_bytes", "8:0 Read 100\n8:0 Write 5\n8:0 Total 105\nTotal 105\n");
    m_temp.Write("cg/shared/blkio.throttle.io_serviced", "8:0 Read 10\n8:0 Write 1\n8:0 Total 11\nTotal 11\n");
    for (int slot = 0; slot < LISTED; ++slot) {
      m_temp.Write("cg/slot" + std::to_string(slot) + "/tasks", std::to_string(Task(slot)) + "\n");
      m_temp.Write("proc/" + std::to_string(Task(slot)) + "/net/dev", NetDev("vethXXXXXX"));
    }
  }

  std::string Shared() const { return m_temp.str() + "/cg/shared"; }
  std::string Pids(int item) const { return m_temp.str() + "/cg/slot" + std::to_string(item % LISTED); }

  // The item's task (that of its slot) now sees the interface "veth<item>":
  // a pod whose veth name no one has seen. The text keeps its length and is
  // written in place, which keeps the churn cheap on the file system.
  void Start(int item) const {
    char name[16];
    std::snprintf(name, sizeof(name), "veth%06d", item);
    std::ofstream(NetDevPath(item % LISTED), std::ios::in | std::ios::out) << NetDev(name);
  }

 private:
  static int Task(int slot) { return 1000 + slot; }
  std::string NetDevPath(int slot) const { return m_temp.str() + "/proc/" + std::to_string(Task(slot)) + "/net/dev"; }
  static std::string NetDev(const std::string& name) {
    return "Inter-|   Receive\n face |bytes\n    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n  " + name +
           ": 100 2 0 0 0 0 0 0 200 3 0 0 0 0 0 0\n";
  }

  TestSupport::TempDir m_temp;
  TestSupport::ScopedEnv m_prefix;
};

// What a group keeps per item, and the lister it reads from.
template <typename Group>
class Churned : public Group {
 public:
  static constexpr bool POD = requires(Group & g) { g.SetPodLister(nullptr); };

  explicit Churned(const Host& host)
      : Group(boost::posix_time::minutes(1), "Churned", "topic", true, Common::Metrics::CollectionType::ContainersPods),
        m_host(host) {
    if constexpr (POD) {
      this->SetPodLister([this] { return Pods(); });
    } else {
      this->SetContainerLister([this] { return Containers(); });
    }
  }

  std::vector<int> listed;

  struct Sizes {
    std::size_t lastRead, prev, prevMultiInstance, restartSets, known, knownIndex, knownKeysOf;
    std::size_t Largest() const {
      return std::max({lastRead, prev, prevMultiInstance, restartSets, known, knownIndex, knownKeysOf});
    }
  };
  Sizes Kept() const {
    std::size_t restartSets = 0;
    if constexpr (POD) {
      restartSets = this->m_podIdToContainerIds.size();
    } else {
      restartSets = this->m_containerIdToPids.size();
    }
    return {this->m_lastRead.size(),          this->m_prev.size(),
            this->m_prevMultiInstance.size(), restartSets,
            this->m_knownResources.size(),    this->m_knownResourceIndex.size(),
            this->m_knownKeysOf.size()};
  }

  static std::string Id(int item) { return std::to_string(100000 + item); }

 private:
  std::vector<System::Docker::Container> Containers() const {
    std::vector<System::Docker::Container> out;
    for (int item : listed) {
      System::Docker::Container container(Id(item), {CGroupType::CPU, m_host.Shared()});
      container.AddLocation(CGroupType::IO, m_host.Shared());
      container.AddLocation(CGroupType::Pids, m_host.Pids(item));
      out.push_back(container);
    }
    return out;
  }
  std::vector<System::Pod::Pod> Pods() const {
    std::vector<System::Pod::Pod> out;
    for (int item : listed) {
      // "pod<n>" sanitizes to <n>, the same text as Id.
      System::Pod::Pod pod("pod" + Id(item), {CGroupType::Pids, {m_host.Pids(item)}});
      pod.AddLocation(CGroupType::CPU, {m_host.Shared()});
      pod.AddLocation(CGroupType::IO, {m_host.Shared()});
      out.push_back(pod);
    }
    return out;
  }

  const Host& m_host;
};

// Known-resource keys per item: one for a single-instance group, the device
// and the summary for a disk group.
template <typename Group>
void ChurnAndExpire(std::size_t keysPerItem) {
  using Probe = Churned<Group>;
  Host host;
  Probe group(host);
  Group::SetExpirationCounter(0);

  constexpr bool INTERFACES = std::is_same_v<Group, System::Groups::PodNetworkIOGroup>;
  std::size_t largest = 0;
  const int cycles = ITEMS / PER_CYCLE;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    group.listed.clear();
    for (int item = std::max(0, (cycle - LIFE + 1) * PER_CYCLE); item < (cycle + 1) * PER_CYCLE; ++item) {
      if (INTERFACES && item >= cycle * PER_CYCLE) {
        host.Start(item);  // a pod whose veth name no one has seen
      }
      group.listed.push_back(item);
    }
    group.GatherStatistics();
    ASSERT_TRUE(cycle == 0 || !group.GetMetrics().empty()) << "cycle " << cycle;
    largest = std::max(largest, group.Kept().Largest());
  }
  // Between two expiries at most 101 cycles' items are kept, far from 10,000.
  EXPECT_LE(largest, (Group::EXPIRY_CYCLES + 1 + LIFE) * PER_CYCLE * keysPerItem);

  // The expiry in a cycle that lists the last batch leaves only it.
  Group::SetExpirationCounter(Group::EXPIRY_CYCLES);
  group.GatherStatistics();
  const auto kept = group.Kept();
  EXPECT_EQ(kept.lastRead, std::size_t{LISTED});
  EXPECT_EQ(kept.restartSets, std::size_t{LISTED});
  EXPECT_EQ(kept.prev + kept.prevMultiInstance, std::size_t{LISTED});
  EXPECT_EQ(kept.known, LISTED * keysPerItem);
  EXPECT_EQ(kept.knownIndex, kept.known);
  EXPECT_EQ(kept.knownKeysOf, std::size_t{LISTED});
  if constexpr (INTERFACES) {
    EXPECT_EQ(System::Pod::InterfaceCacheSize(), std::size_t{LISTED}) << "one veth per listed pod";
  }

  // A known item alone keeps "new_data" false; one forgotten by the expiry
  // and listed again is new: its first record carries "true".
  group.SetNewData(false);
  group.listed = {ITEMS - 1};
  group.GatherStatistics();
  ASSERT_FALSE(group.GetMetrics().empty());
  EXPECT_EQ(GroupTest::PropertyColumn(GroupTest::Serialized(group), "new_data").front(), "false");
  group.listed = {0};
  host.Start(0);
  group.GatherStatistics();
  EXPECT_TRUE(group.GetMetrics().empty()) << "a first sighting: only the baseline";
  group.GatherStatistics();
  ASSERT_FALSE(group.GetMetrics().empty());
  EXPECT_EQ(GroupTest::PropertyColumn(GroupTest::Serialized(group), "new_data").front(), "true");
}

// The container base with a single-instance group; the pod base with a
// per-device group (the device and summary keys of each pod) and with the
// network group. The other groups share these bases' bookkeeping.
TEST(CGroupChurn, DockerCPUGroupKeepsOnlyTheListed) {
  ChurnAndExpire<System::Groups::DockerCPUGroup>(1);
}

TEST(CGroupChurn, PodDiskIOGroupKeepsOnlyTheListed) {
  ChurnAndExpire<System::Groups::PodDiskIOGroup>(2);
}

// The pod network group also drops the interface decisions of pods that are
// gone: veth names are new for every pod.
TEST(CGroupChurn, PodNetworkIOGroupKeepsOnlyTheListedAndTheirInterfaces) {
  ChurnAndExpire<System::Groups::PodNetworkIOGroup>(1);
}

}  // namespace
