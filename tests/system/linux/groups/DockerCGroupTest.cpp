// The container group base: the cycle and its hooks on the clock seam, the
// smallest elapsed time, one failing container, the shared expiry counter,
// the restart test and the difference of two readings.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/ClockOverride.h"
#include "support/GroupCycles.h"
#include "support/LogCapture.h"
#include "system/linux/groups/DockerCGroup.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Metrics::CollectionData;
using Common::Metrics::Metric;
using System::Docker::Container;
using System::Docker::MetricData;
using System::Groups::DockerCGroup;
using System::Utility::CGroupType;

const ptime START = boost::posix_time::time_from_string("2024-03-05 10:00:00");

// Builds one container per id, each tied to the CPU cgroup type and a path under "/nowhere/" plus
// its id. Recording's hooks never open that path, so it only has to differ between ids.
std::vector<Container> List(const std::vector<std::string>& ids) {
  std::vector<Container> containers;
  for (const auto& id : ids) {
    containers.emplace_back(id, std::make_pair(CGroupType::CPU, "/nowhere/" + id));
  }
  return containers;
}

// A single "Busy" metric with no properties, so ComputeDiffs has one position to subtract:
// Reading(15) against Reading(10) gives 5.
MetricData Reading(std::uint64_t value) {
  return {{Metric("Busy", value)}, {}};
}

// Records the hook calls; stores a one-metric reading per container when the
// test gave it one, and keeps the differences its hook computed.
class Recording : public DockerCGroup {
 public:
  // The lister reads `listed` again on every GatherStatistics call, so a test changes the visible
  // containers between cycles just by assigning to it. The name "Recording" is the one that
  // appears in the skip line checked at 150.
  Recording() : DockerCGroup(boost::posix_time::minutes(1), "Recording", "topic", false, {}) {
    SetContainerLister([this] { return List(listed); });
  }

  void PrepareGroup() override { calls.push_back("prepare"); }
  // Logs "id elapsed-ms" into `calls`, in the order the base visits the containers, so the tests
  // can check both the order and each interval.
  void PopulateContainer(const Container& container, const time_duration& elapsed) override {
    const std::string& id = container.GetContainerID();
    calls.push_back(id + " " + std::to_string(elapsed.total_milliseconds()));
    // A record that a failing hook appended before it threw must not stay.
    m_metrics.emplace_back(CollectionData("partial", elapsed, 0.0), std::make_pair(Metrics(), Properties()));
    // Throwing only after the push leaves a partial record in m_metrics; the assertion at 153
    // shows the base removes it when it skips the container.
    if (failing.count(id) != 0) {
      throw std::runtime_error("usage file vanished");
    }
    m_metrics.pop_back();
    const auto reading = readings.find(id);
    // Returning before StoreReading means no baseline and no read time are kept.
    // ReadTimeRenewedOnlyWithAStoredReading depends on this.
    if (reading == readings.end()) {
      return;  // nothing to read: no baseline is stored
    }
    // The first reading of a container is only stored; a difference needs a stored one from an
    // earlier cycle.
    const auto previous = m_prev.find(id);
    if (previous != m_prev.end()) {
      Metrics out;
      ComputeDiffs(std::get<0>(reading->second), std::get<0>(previous->second), out);
      if (!out.empty()) {
        diffs[id] = out[0].GetValue<std::uint64_t>();
      }
    }
    // Each container is stored with the same set {1}, and that set is what m_containerIdToPids
    // holds for it in CounterReachingTheCountRunsTheExpiry.
    StoreReading(id, {1}, reading->second);
  }
  void PopulateNonResource(const time_duration& smallest) override {
    calls.push_back("non-resource " + std::to_string(smallest.total_milliseconds()));
  }

  using Metrics = Common::Metrics::MetricList;
  using Properties = Common::Metrics::PropertyList;
  using DockerCGroup::m_containerIdToPids;
  using DockerCGroup::m_lastRead;
  using DockerCGroup::m_prev;
  using DockerCGroup::m_prevMultiInstance;

  std::vector<std::string> listed;
  std::map<std::string, MetricData> readings;
  std::set<std::string> failing;
  std::vector<std::string> calls;
  std::map<std::string, std::uint64_t> diffs;
};

class DockerCGroupTest : public ::testing::Test {
 protected:
  // The expiration counter is shared by every group, so each test starts it from zero; otherwise
  // counts carried over from earlier tests would change the checked values.
  void SetUp() override { DockerCGroup::SetExpirationCounter(0); }
  // Each Script call sets the seconds after START that the next clock reads return, in the order
  // the containers are visited.
  TestSupport::ScriptedClock clock{START};
};

TEST_F(DockerCGroupTest, SmallestElapsedTimeOfKnownContainers) {
  Recording group;
  group.listed = {"A", "B", "C"};
  group.readings = {{"A", Reading(1)}, {"B", Reading(1)}, {"C", Reading(1)}, {"D", Reading(1)}};
  clock.Script({0.0, 0.1, 0.2});
  group.GatherStatistics();
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "A 0", "B 0", "C 0", "non-resource 0"}))
      << "every container new: elapsed zero and the smallest stays zero";

  group.calls.clear();
  group.listed = {"A", "B", "C", "D"};
  // Trace: A was stored at 0.0 and is read at 60.2, giving 60200; B, stored at 0.1 and read at
  // 60.0, gives 59900; C gives 60.2 − 0.2 = 60000; D is new, so 0. The smallest, 59900, counts
  // only containers seen before.
  clock.Script({60.2, 60.0, 60.2, 60.3});
  group.GatherStatistics();
  EXPECT_EQ(group.calls,
            (std::vector<std::string>{"prepare", "A 60200", "B 59900", "C 60000", "D 0", "non-resource 59900"}))
      << "the new container D does not make the smallest zero";
}

TEST_F(DockerCGroupTest, NoContainersNoHookAndTheCounterStays) {
  Recording group;
  group.listed = {"A"};
  group.failing = {"A"};  // leaves nothing, but proves m_metrics is emptied below
  group.GatherStatistics();
  // The empty cycle below must leave this value alone: a cycle with no containers runs no hooks
  // (not even "prepare") and is not counted.
  DockerCGroup::SetExpirationCounter(42);
  group.calls.clear();
  group.listed = {};
  group.GatherStatistics();
  EXPECT_TRUE(group.calls.empty());
  EXPECT_TRUE(group.GetMetrics().empty());
  EXPECT_TRUE(group.DoCalculations());
  EXPECT_EQ(DockerCGroup::GetExpirationCounter(), 42);
}

TEST_F(DockerCGroupTest, OneFailingContainerIsSkippedAndTheOthersGoOn) {
  Recording group;
  group.listed = {"A", "B", "C"};
  group.readings = {{"A", Reading(10)}, {"B", Reading(100)}, {"C", Reading(1000)}};
  clock.Script({0.0});
  group.GatherStatistics();

  group.calls.clear();
  group.failing = {"B"};
  group.readings = {{"A", Reading(15)}, {"B", Reading(150)}, {"C", Reading(1005)}};
  // Trace: A gives 15 − 10 = 5 and C gives 1005 − 1000 = 5. B throws, is logged and skipped, and
  // its baseline of 100 stays.
  clock.Script({60.0});
  TestSupport::LogCapture capture(Common::Logging::debug);
  group.GatherStatistics();
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "A 60000", "B 60000", "C 60000", "non-resource 60000"}));
  EXPECT_EQ(capture.Texts(Common::Logging::debug),
            std::vector<std::string>{
                "Skipping container B in this cycle of metric group Recording. Reason: usage file vanished"});
  EXPECT_TRUE(group.GetMetrics().empty()) << "the failing hook's partial record is taken back";
  EXPECT_EQ(group.diffs, (std::map<std::string, std::uint64_t>{{"A", 5}, {"C", 5}}));
  // Two counted cycles since SetUp reset the counter to zero.
  EXPECT_EQ(DockerCGroup::GetExpirationCounter(), 2) << "the cycle counts";

  // B's next good reading differences against its last stored one, over the
  // time since that reading.
  group.calls.clear();
  group.failing.clear();
  group.readings["B"] = Reading(170);
  clock.Script({120.0});
  group.GatherStatistics();
  // B's interval runs from its reading at 0 s to 120 s, and its difference is 170 − 100 = 70.
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "A 60000", "B 120000", "C 60000", "non-resource 60000"}));
  EXPECT_EQ(group.diffs["B"], 70u);
}

TEST_F(DockerCGroupTest, ErrorOutsideTheReadingsEndsTheCycle) {
  Recording group;
  // An exception from listing is not caught per container: it leaves GatherStatistics before any
  // hook runs or the counter moves.
  group.SetContainerLister([]() -> std::vector<Container> { throw std::runtime_error("walk failed"); });
  EXPECT_THROW(group.GatherStatistics(), std::runtime_error);
  EXPECT_TRUE(group.calls.empty());
  EXPECT_EQ(DockerCGroup::GetExpirationCounter(), 0);
}

TEST_F(DockerCGroupTest, ReadTimeRenewedOnlyWithAStoredReading) {
  Recording group;
  group.listed = {"A", "B"};
  group.readings = {{"A", Reading(1)}};  // B has nothing to read
  clock.Script({0.0});
  group.GatherStatistics();
  clock.Script({60.0});
  group.GatherStatistics();
  group.readings["B"] = Reading(1);
  clock.Script({120.0});
  group.GatherStatistics();
  clock.Script({180.0});
  group.calls.clear();
  group.GatherStatistics();
  // B was first stored at 120 s: its cycles without a reading were first
  // sightings, and its first interval starts at its first reading.
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "A 60000", "B 60000", "non-resource 60000"}));

  // Trace: with its reading removed at 240 s, A keeps its read time of 180 s and its value of 1.
  // At 300 s it gives 300 − 180 = 120 s and 9 − 1 = 8.
  group.readings.erase("A");
  clock.Script({240.0});
  group.GatherStatistics();
  group.readings["A"] = Reading(9);
  clock.Script({300.0});
  group.calls.clear();
  group.GatherStatistics();
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "A 120000", "B 60000", "non-resource 60000"}))
      << "A's interval spans the cycle without a reading, as its differences do";
  EXPECT_EQ(group.diffs["A"], 8u);
}

TEST_F(DockerCGroupTest, CounterReachingTheCountRunsTheExpiry) {
  Recording group;
  group.listed = {"A", "B"};
  group.readings = {{"A", Reading(1)}, {"B", Reading(1)}};
  group.GatherStatistics();
  // Seeds B's multi-instance entry so the check at 222 shows that the expiry clears this map too.
  group.m_prevMultiInstance["B"] = {Reading(1)};

  group.listed = {"A"};
  // From 99, this cycle brings the counter to 100 and the next one wraps it to 0. That wrapping
  // cycle prunes every map entry of containers that are not listed, here B, and keeps A's.
  DockerCGroup::SetExpirationCounter(99);
  group.GatherStatistics();
  EXPECT_EQ(DockerCGroup::GetExpirationCounter(), 100);
  EXPECT_EQ(group.m_prev.count("B"), 1u) << "not yet";

  group.GatherStatistics();
  EXPECT_EQ(DockerCGroup::GetExpirationCounter(), 0);
  EXPECT_EQ(group.m_prev.count("B"), 0u);
  EXPECT_EQ(group.m_prevMultiInstance.count("B"), 0u);
  EXPECT_EQ(group.m_lastRead.count("B"), 0u);
  EXPECT_EQ(group.m_containerIdToPids.count("B"), 0u);
  EXPECT_EQ(group.m_prev.count("A"), 1u);
  EXPECT_EQ(group.m_lastRead.count("A"), 1u);
  EXPECT_EQ(group.m_containerIdToPids.count("A"), 1u);

  group.calls.clear();
  group.listed = {"B"};
  group.GatherStatistics();
  EXPECT_EQ(group.calls, (std::vector<std::string>{"prepare", "B 0", "non-resource 0"}))
      << "a pruned container listed again is a first sighting";
}

// Every container group of the process shares the counter: over 8,000
// cycles on eight threads the expiry runs in exactly one cycle in 101.
TEST_F(DockerCGroupTest, SharedCounterUnderConcurrentGroups) {
  constexpr int THREADS = 8;
  constexpr int CYCLES = 1000;
  // Eight threads of 1000 cycles each give 8000 counted cycles. With one expiry every 101
  // increments, 79 × 101 = 7979, which leaves 8000 % 101 = 21 on the counter.
  const int expiries = GroupTest::ConcurrentExpiries<Recording>(
      THREADS, CYCLES,
      [](Recording& group) {
        group.listed = {"A", "B"};
        group.readings = {{"A", Reading(1)}, {"B", Reading(1)}};
      },
      // A stored sample of a container that is gone; only an expiry in this
      // group's cycle removes it.
      [](Recording& group) { group.m_prev["gone"] = Reading(1); },
      [](Recording& group) { return group.m_prev.count("gone") != 0; });
  EXPECT_EQ(expiries, 79);
  EXPECT_EQ(DockerCGroup::GetExpirationCounter(), (THREADS * CYCLES) % 101);
}

// isContainerNewStarted is true when no process set is stored for the id or the stored and current
// sets share no process. One shared process is enough to count as the same run, and two empty sets
// share none.
TEST(DockerCGroupRestart, NewStartedTable) {
  struct Case {
    const char* why;
    std::optional<std::set<std::uint64_t>> stored;
    std::set<std::uint64_t> current;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no stored entry", std::nullopt, {10, 11}, true},
      {"all processes replaced", std::set<std::uint64_t>{12}, {10, 11}, true},
      {"one process in common", std::set<std::uint64_t>{10, 11}, {11, 13}, false},
      {"both empty share nothing", std::set<std::uint64_t>{}, {}, true},
  };
  for (const auto& c : cases) {
    Recording group;
    if (c.stored) {
      group.m_containerIdToPids["A"] = *c.stored;
    }
    EXPECT_EQ(group.isContainerNewStarted("A", c.current), c.expected) << c.why;
  }
}

// ComputeDiffs subtracts as unsigned 64-bit values, position by position, and appends the results
// only when both lists have the same length and the same names at each position; otherwise it
// appends nothing. A drop wraps: 3 − 5 gives 2^64 − 2.
TEST(DockerCGroupDiffs, ComputeDiffsTable) {
  using Values = std::vector<std::pair<std::string, std::uint64_t>>;
  struct Case {
    const char* why;
    Values current;
    Values previous;
    Values expected;
  };
  const std::vector<Case> cases = {
      {"position by position", {{"A", 5}, {"B", 7}}, {{"A", 2}, {"B", 7}}, {{"A", 3}, {"B", 0}}},
      {"a drop wraps modulo 2^64", {{"A", 3}}, {{"A", 5}}, {{"A", 18446744073709551614ULL}}},
      {"names that do not line up", {{"A", 1}, {"B", 1}}, {{"A", 1}, {"C", 1}}, {}},
      {"lengths that differ", {{"A", 1}}, {{"A", 1}, {"B", 1}}, {}},
  };
  const auto metrics = [](const Values& values) {
    std::vector<Metric> out;
    for (const auto& [name, value] : values) {
      out.emplace_back(name, value);
    }
    return out;
  };
  for (const auto& c : cases) {
    // The "kept" entry, read back at 306, shows that results are appended after what the vector
    // already holds.
    std::vector<Metric> results{Metric("kept", std::uint64_t{1})};
    DockerCGroup::ComputeDiffs(metrics(c.current), metrics(c.previous), results);
    Values got;
    for (std::size_t i = 1; i < results.size(); ++i) {
      got.emplace_back(results[i].GetName(), results[i].GetValue<std::uint64_t>());
    }
    EXPECT_EQ(got, c.expected) << c.why;
    EXPECT_EQ(results[0].GetName(), "kept") << "appends, never replaces";
  }
  std::vector<Metric> results;
  // Values held as doubles are not read as unsigned integers: the call throws, and the check at
  // 310 shows nothing was appended before it did.
  EXPECT_THROW(DockerCGroup::ComputeDiffs({Metric("A", 1.5)}, {Metric("A", 0.5)}, results), std::bad_variant_access);
  EXPECT_TRUE(results.empty());
}

}  // namespace
