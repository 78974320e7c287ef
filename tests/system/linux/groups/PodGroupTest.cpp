// The pod group base: the cycle and its hooks on the clock seam, the
// smallest elapsed time, the container-id restart test and its debug lines,
// one failing pod, and the pruning of pods that are no longer listed.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/ClockOverride.h"
#include "support/GroupCycles.h"
#include "support/LogCapture.h"
#include "system/linux/groups/DockerCGroup.h"
#include "system/linux/groups/PodGroup.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Metrics::CollectionData;
using Common::Metrics::Metric;
using System::Groups::PodGroup;
using System::Pod::MetricData;
using System::Pod::Pod;
using System::Utility::CGroupType;
using TestSupport::LogCapture;

// Scripted clock times are seconds after this instant: in
// SmallestElapsedTimeIgnoresFirstSightings, pod a is read at 0.0 and b at 0.3, then both at 60.1,
// so their elapsed times are 60100 and 59800 ms.
const ptime START = boost::posix_time::time_from_string("2024-03-05 10:00:00");

// Pod "pod<id>" (sanitized id <id>) with container directories named after
// the given container ids.
Pod PodWith(const std::string& id, const std::vector<std::string>& containers) {
  // The last path segment of each directory is a container id;
  // ChangedContainersGiveNoDifferenceOnce expects the stored set for {"a", "c"} to be exactly
  // those names.
  std::vector<std::string> paths;
  for (const auto& container : containers) {
    paths.push_back("/nowhere/pod" + id + "/" + container);
  }
  return Pod("pod" + id, {CGroupType::CPU, paths});
}

// Fills only the first element of the tuple, with metrics named M0, M1, … in order, so two
// readings of equal length pair up index by index.
MetricData Reading(std::vector<std::uint64_t> values) {
  MetricData data;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::get<0>(data).emplace_back("M" + std::to_string(i), values[i]);
  }
  return data;
}

// Records the hook calls and follows the single-instance sample rule with
// the readings the test gives it, keeping the differences it computed.
class Recording : public PodGroup {
 public:
  // The lambda captures this and reads listed on every call, so a test can change the pod list
  // between cycles without rebuilding the group.
  Recording() : PodGroup(boost::posix_time::minutes(1), "Recording", "topic", false, {}) {
    SetPodLister([this] {
      std::vector<Pod> pods;
      for (const auto& [id, containers] : listed) {
        pods.push_back(PodWith(id, containers));
      }
      return pods;
    });
  }

  void PrepareGroup() override { calls.push_back("prepare"); }
  void PopulatePod(const Pod& pod, const time_duration& elapsed) override {
    const std::string& id = pod.GetSanitizedPodID();
    calls.push_back(id + " " + std::to_string(elapsed.total_milliseconds()));
    // A partial record is appended before the possible throw, so a failing pod leaves a record
    // that the base class must remove; on success it is popped here.
    m_metrics.emplace_back(CollectionData("partial", elapsed, 0.0), std::make_pair(Metrics(), Properties()));
    if (failing.count(id) != 0) {
      throw std::runtime_error("usage file vanished");
    }
    m_metrics.pop_back();
    // A pod with no reading computes nothing and stores nothing, so it has no baseline for the
    // next cycle.
    const auto reading = readings.find(id);
    if (reading == readings.end()) {
      return;
    }
    const auto containerIDs = pod.GetPodContainerIDs();
    const auto previous = m_prev.find(id);
    // The && order matters: isPodNewStarted runs only when a baseline exists and the metric counts
    // match, so a count mismatch logs no container line (UnequalMetricCountsGiveNoRestartLine
    // relies on this).
    if (previous != m_prev.end() && std::get<0>(previous->second).size() == std::get<0>(reading->second).size() &&
        !isPodNewStarted(id, containerIDs)) {
      Metrics out;
      ComputeDiffs(std::get<0>(reading->second), std::get<0>(previous->second), out);
      std::vector<std::uint64_t> values;
      for (const auto& metric : out) {
        values.push_back(metric.GetValue<std::uint64_t>());
      }
      diffs[id] = values;
    }
    // Stored even when no difference was computed, so a restart or count change turns this reading
    // into the next baseline.
    StoreReading(id, containerIDs, reading->second);
  }
  // Receives the smallest elapsed time among the pods that were read before; with only first
  // sightings it is 0.
  void PopulateNonResource(const time_duration& smallest) override {
    calls.push_back("non-resource " + std::to_string(smallest.total_milliseconds()));
  }

  using Metrics = Common::Metrics::MetricList;
  using Properties = Common::Metrics::PropertyList;
  using PodGroup::m_lastRead;
  using PodGroup::m_podIdToContainerIds;
  using PodGroup::m_prev;
  using PodGroup::m_prevMultiInstance;

  // Each entry becomes a Pod through PodWith when the lister runs.
  std::vector<std::pair<std::string, std::vector<std::string>>> listed;  // pod id, container ids
  std::map<std::string, MetricData> readings;
  std::set<std::string> failing;
  std::vector<std::string> calls;
  // Holds the last computed differences per pod, overwritten only when a difference is computed,
  // so an empty map means none was ever computed.
  std::map<std::string, std::vector<std::uint64_t>> diffs;
};

class PodGroupTest : public ::testing::Test {
 protected:
  // The expiration counter is static and shared by all pod groups, so each test starts it at 0 to
  // be independent of test order.
  void SetUp() override { PodGroup::SetExpirationCounter(0); }
  TestSupport::ScriptedClock clock{START};
};

TEST_F(PodGroupTest, NoPodsNoHook) {
  Recording group;
  EXPECT_FALSE(group.IsContainerGroup());
  group.listed = {{"a", {"c1"}}};
  group.failing = {"a"};
  // The failing first cycle throws in the hook, and its partial record is taken back, so no
  // metrics remain from it.
  group.GatherStatistics();
  PodGroup::SetExpirationCounter(42);
  group.calls.clear();
  group.listed = {};
  // With no pods listed, even PrepareGroup and PopulateNonResource are not called, and the counter
  // stays at 42.
  group.GatherStatistics();
  EXPECT_TRUE(group.calls.empty());
  EXPECT_TRUE(group.GetMetrics().empty());
  EXPECT_TRUE(group.DoCalculations());
  EXPECT_EQ(PodGroup::GetExpirationCounter(), 42) << "a cycle without pods does not count";
}

TEST_F(PodGroupTest, SmallestElapsedTimeIgnoresFirstSightings) {
  Recording group;
  group.listed = {{"a", {"c1"}}, {"b", {"c2"}}};
  group.readings = {{"a", Reading({1})}, {"b", Reading({1})}, {"c", Reading({1})}};
  clock.Script({0.0, 0.3});
  group.GatherStatistics();
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "a 0", "b 0", "non-resource 0"}));

  group.calls.clear();
  group.listed.push_back({"c", {"c3"}});
  // Pod c is a first sighting at 0 ms, so the smallest elapsed time is b's 59800, not 0.
  clock.Script({60.1, 60.1, 60.1});
  group.GatherStatistics();
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "a 60100", "b 59800", "c 0", "non-resource 59800"}));
}

TEST_F(PodGroupTest, ChangedContainersGiveNoDifferenceOnce) {
  Recording group;
  group.listed = {{"p", {"a", "b"}}};
  group.readings = {{"p", Reading({10, 100})}};
  group.GatherStatistics();

  LogCapture capture(Common::Logging::debug);
  group.listed = {{"p", {"a", "c"}}};
  group.readings = {{"p", Reading({15, 150})}};
  // {a, b} to {a, c} is a restart: no difference is computed, but 15 and 150 still become the
  // baseline.
  group.GatherStatistics();
  EXPECT_TRUE(group.diffs.empty()) << "a changed container set is a restart";
  EXPECT_EQ(capture.Count(Common::Logging::debug, "Recording - Pod containers have changed for pod p"), 1u);
  EXPECT_EQ(group.m_podIdToContainerIds.at("p"), (std::set<std::string>{"a", "c"}));

  group.readings = {{"p", Reading({17, 190})}};
  group.GatherStatistics();
  // 17 − 15 = 2 and 190 − 150 = 40; the unchanged line shows that the stored set is now {a, c}.
  EXPECT_EQ(group.diffs.at("p"), (std::vector<std::uint64_t>{2, 40})) << "against the reading of the changed cycle";
  EXPECT_EQ(capture.Count(Common::Logging::debug, "Recording - Pod containers are unchanged for pod p"), 1u);
  EXPECT_EQ(capture.Count(Common::Logging::debug, "Recording - Pod containers have changed for pod p"), 1u);
}

TEST_F(PodGroupTest, UnequalMetricCountsGiveNoRestartLine) {
  Recording group;
  group.listed = {{"p", {"a"}}};
  group.readings = {{"p", Reading({10})}};
  LogCapture capture(Common::Logging::debug);
  group.GatherStatistics();
  group.readings = {{"p", Reading({15, 1})}};
  // One metric against two: no difference and no restart test; 15 and 1 become the baseline, so
  // the next cycle gives 16 − 15 = 1 and 3 − 1 = 2.
  group.GatherStatistics();
  EXPECT_TRUE(group.diffs.empty());
  for (const auto& text : capture.Texts(Common::Logging::debug)) {
    EXPECT_EQ(text.find(" - Pod containers "), std::string::npos) << text;
  }
  group.readings = {{"p", Reading({16, 3})}};
  group.GatherStatistics();
  EXPECT_EQ(group.diffs.at("p"), (std::vector<std::uint64_t>{1, 2})) << "the new reading became the baseline";
}

TEST_F(PodGroupTest, RestartTestTable) {
  struct Case {
    const char* why;
    std::optional<std::set<std::string>> stored;
    std::set<std::string> current;
    bool expected;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no stored set", std::nullopt, {"a"}, true, "G - Pod containers were unknown for pod p"},
      {"the same ids",
       std::set<std::string>{"a", "b"},
       {"a", "b"},
       false,
       "G - Pod containers are unchanged for pod p"},
      {"one replaced", std::set<std::string>{"a", "b"}, {"a", "c"}, true, "G - Pod containers have changed for pod p"},
      {"one added", std::set<std::string>{"a"}, {"a", "b"}, true, "G - Pod containers have changed for pod p"},
      {"both empty are equal", std::set<std::string>{}, {}, false, "G - Pod containers are unchanged for pod p"},
  };
  // Each case uses a new group and a new capture, so every call to isPodNewStarted must log
  // exactly one line: unknown, unchanged or changed. The subclass renames the group to G, and G is
  // the prefix of that line.
  for (const auto& c : cases) {
    struct Named : Recording {
      Named() { m_name = "G"; }
    } group;
    if (c.stored) {
      group.m_podIdToContainerIds["p"] = *c.stored;
    }
    LogCapture capture(Common::Logging::debug);
    EXPECT_EQ(group.isPodNewStarted("p", c.current), c.expected) << c.why;
    EXPECT_EQ(capture.Texts(Common::Logging::debug), std::vector<std::string>{c.line}) << c.why;
  }
}

TEST_F(PodGroupTest, OneFailingPodIsSkippedAndTheOthersGoOn) {
  Recording group;
  group.listed = {{"a", {"c1"}}, {"b", {"c2"}}, {"c", {"c3"}}};
  group.readings = {{"a", Reading({10})}, {"b", Reading({100})}, {"c", Reading({1000})}};
  clock.Script({0.0});
  group.GatherStatistics();

  group.calls.clear();
  group.failing = {"b"};
  group.readings = {{"a", Reading({15})}, {"b", Reading({150})}, {"c", Reading({1005})}};
  clock.Script({60.0});
  LogCapture capture(Common::Logging::debug);
  group.GatherStatistics();
  // The failing pod's hook is still called with its elapsed time; only its result is discarded,
  // and a skip line is logged.
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "a 60000", "b 60000", "c 60000", "non-resource 60000"}));
  EXPECT_TRUE(capture.Contains(Common::Logging::debug,
                               "Skipping pod b in this cycle of metric group Recording. Reason: usage file vanished"));
  EXPECT_TRUE(group.GetMetrics().empty()) << "the failing hook's partial record is taken back";

  group.calls.clear();
  group.failing.clear();
  group.readings["b"] = Reading({170});
  clock.Script({120.0});
  group.GatherStatistics();
  // b's last successful read was at 0 s, because the failing cycle threw before storing, so it
  // spans 120000 ms and differences 170 − 100 = 70 against cycle 1.
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "a 60000", "b 120000", "c 60000", "non-resource 60000"}));
  EXPECT_EQ(group.diffs.at("b"), std::vector<std::uint64_t>{70});
}

TEST_F(PodGroupTest, PruningDropsAbsentPodsWhichComeBackAsFirstSightings) {
  Recording group;
  group.listed = {{"a", {"c1"}}, {"b", {"c2"}}};
  group.readings = {{"a", Reading({1})}, {"b", Reading({1})}};
  clock.Script({0.0});
  group.GatherStatistics();
  // An entry added by hand, so the test can check that pruning also clears the multi-instance
  // baselines.
  group.m_prevMultiInstance["b"] = {Reading({1})};
  // Set to show that the Docker groups' counter is separate from the pod groups' counter.
  System::Groups::DockerCGroup::SetExpirationCounter(7);

  group.listed = {{"a", {"c1"}}};
  PodGroup::SetExpirationCounter(99);
  clock.Script({60.0});
  group.GatherStatistics();
  // From 99 the counter only advances to 100; pruning happens on the next cycle, which resets it
  // to 0.
  EXPECT_EQ(PodGroup::GetExpirationCounter(), 100);
  EXPECT_EQ(group.m_prev.count("b"), 1u) << "not yet";

  clock.Script({120.0});
  group.GatherStatistics();
  // Here the counter wraps to 0, and b, which is not listed, loses its entries in all four maps
  // while the listed pod a keeps its own.
  EXPECT_EQ(PodGroup::GetExpirationCounter(), 0);
  EXPECT_EQ(System::Groups::DockerCGroup::GetExpirationCounter(), 7) << "the pod groups count on their own";
  EXPECT_EQ(group.m_prev.count("b"), 0u);
  EXPECT_EQ(group.m_prevMultiInstance.count("b"), 0u);
  EXPECT_EQ(group.m_lastRead.count("b"), 0u);
  EXPECT_EQ(group.m_podIdToContainerIds.count("b"), 0u);
  EXPECT_EQ(group.m_prev.count("a"), 1u);

  group.calls.clear();
  group.listed = {{"a", {"c1"}}, {"b", {"c2"}}};
  group.readings["b"] = Reading({5});
  clock.Script({180.0});
  group.GatherStatistics();
  // b's reading of 5 finds no baseline after pruning, so it gets elapsed 0 and no difference, and
  // it is left out of the smallest time.
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "a 60000", "b 0", "non-resource 60000"}))
      << "a pruned pod listed again is a first sighting";
  EXPECT_EQ(group.diffs.count("b"), 0u);
}

// Every pod group of the process shares its own counter: over 8,000 cycles
// on eight threads the pruning runs in exactly one cycle in 101.
TEST_F(PodGroupTest, SharedCounterUnderConcurrentGroups) {
  constexpr int THREADS = 8;
  constexpr int CYCLES = 1000;
  const int expiries = GroupTest::ConcurrentExpiries<Recording>(
      THREADS, CYCLES,
      [](Recording& group) {
        // Every cycle lists one pod with a reading; the second lambda adds a stale "gone" entry,
        // and the third reports whether it is still there.
        group.listed = {{"a", {"c1"}}};
        group.readings = {{"a", Reading({1})}};
      },
      [](Recording& group) { group.m_prev["gone"] = Reading({1}); },
      [](Recording& group) { return group.m_prev.count("gone") != 0; });
  EXPECT_EQ(expiries, 79);
  // The counter resets every 101st cycle: 8000 cycles give 8000 / 101 = 79 prunings and leave 8000
  // − 79 × 101 = 21.
  EXPECT_EQ(PodGroup::GetExpirationCounter(), (THREADS * CYCLES) % 101);
}

}  // namespace
