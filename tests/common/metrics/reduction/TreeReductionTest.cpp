/*
 * Checks the tree reduction, which groups records into trees through a base and a parent property
 * and merges each tree into its root. ProcessGroup configures it by PID and PPID with 0 and 1 as
 * stop values. P builds records whose User and Count sums show what was merged, and CountSum
 * totals Count so a test can see that no record was lost or counted twice. The cases cover output
 * order, cycles, deep chains, parents without a record, errors, the debug log under a fixed clock,
 * and a random check that the root walk agrees with the resolved root map.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/metrics/RecordJson.h"
#include "common/metrics/reduction/TreeReduction.h"
#include "common/utils/PerfTimer.h"
#include "support/ErrorOf.h"
#include "support/LogCapture.h"

using Common::Metrics::MetricMessage;
using Common::Metrics::MetricMessageList;
using Common::Metrics::Reduction::TreeReduction;
using TestSupport::ErrorOf;
using TestSupport::LogCapture;
using TestSupport::Record;
using TestSupport::ToJson;

namespace {

// A process record of a tree: its own id, its parent's, and metrics whose
// sums show which records were merged.
MetricMessage P(const std::string& pid, const std::string& ppid, std::uint64_t user = 1, std::uint64_t count = 1,
                const std::string& newData = "false") {
  // The sort value follows User, so a merged record's sort value is the same sum as its User.
  return Record({{"User", user}, {"Count", count}}, {{"PID", pid}, {"PPID", ppid}, {"new_data", newData}},
                static_cast<double>(user));
}

// A parent equal to a stop value makes the record a root whether or not a record with that id
// exists. This is why 100 stays a root in the forest case although 1 has a record.
TreeReduction ProcessGroup() {
  TreeReduction reduction;
  reduction.setBaseProperty("PID");
  reduction.setParentProperty("PPID");
  reduction.setStopValues({"0", "1"});
  return reduction;
}

// Every input record carries Count 1 and merges sum Count, so the total equals the input size
// exactly when no record was dropped.
std::uint64_t CountSum(const MetricMessageList& list) {
  std::uint64_t sum = 0;
  for (const auto& record : list) {
    for (const auto& metric : record.second.first) {
      if (metric.m_name == "Count") {
        sum += metric.GetValue<std::uint64_t>();
      }
    }
  }
  return sum;
}

// The epoch as a constant clock, so every interval the timer logs is 0 microseconds.
std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::system_clock::time_point{};
}

}  // namespace

TEST(TreeReduction, Reduce) {
  struct Case {
    const char* reason;
    MetricMessageList input;
    MetricMessageList expected;
  };
  // Roots come out ordered by the bytes of their base value, so 1, 100, 2 and 1, 10, 9, not
  // numerically. In the forest, 101 and 102 merge into 100, giving User 100 + 1000 + 10000 =
  // 11100, Count 3 and new_data true from 102. 300 merges into 2, giving 302.
  const std::vector<Case> cases = {
      {"an empty list stays empty", {}, {}},
      {"a forest gives one record per tree, in byte-wise order of the roots",
       {P("1", "0", 1), P("2", "0", 2), P("100", "1", 100), P("101", "100", 1000), P("102", "101", 10000, 1, "true"),
        P("300", "2", 300)},
       {P("1", "0", 1), P("100", "1", 11100, 3, "true"), P("2", "0", 302, 2)}},
      {"a process whose parent has no record is a root",
       {P("5000", "4242", 1), P("5001", "5000", 2)},
       {P("5000", "4242", 3, 2)}},
      {"roots 1, 10 and 9 come out in that order",
       {P("9", "0"), P("1", "0"), P("10", "1")},
       {P("1", "0"), P("10", "1"), P("9", "0")}},
      {"a duplicate root value: the later record is dropped, not merged",
       {P("7", "1", 1), P("8", "7", 10), P("7", "1", 100)},
       {P("7", "1", 11, 2)}},
      {"a duplicate non-root value: the first decides the parent and both merge into the root",
       {P("7", "1", 1), P("8", "7", 10), P("8", "99", 100)},
       {P("7", "1", 111, 3)}},
      {"a 400 <-> 500 cycle with the child 600: each record in exactly one tree",
       {P("400", "500", 1), P("500", "400", 10), P("600", "500", 100)},
       {P("400", "500", 1), P("500", "400", 110, 2)}},
      {"a record that is its own parent is a root",
       {P("700", "700", 1), P("701", "700", 10)},
       {P("700", "700", 11, 2)}},
      {"the root keeps its own name and interval",
       {Record({{"Count", std::uint64_t{1}}}, {{"PID", "3"}, {"PPID", "1"}, {"new_data", "false"}}, 0, "Root",
               boost::posix_time::seconds(5)),
        Record({{"Count", std::uint64_t{1}}}, {{"PID", "4"}, {"PPID", "3"}, {"new_data", "false"}}, 0, "Child")},
       {Record({{"Count", std::uint64_t{2}}}, {{"PID", "3"}, {"PPID", "1"}, {"new_data", "false"}}, 0, "Root",
               boost::posix_time::seconds(5))}},
  };
  // In the 400 and 500 cycle each is a root, and 600 under 500 joins 500, so the sums are 1 and
  // 110 and no record counts twice. A second record with a root's value is dropped, losing its
  // User of 100. A second record with a child's value is merged, under the parent taken from the
  // first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TreeReduction reduction = ProcessGroup();
    MetricMessageList list = c.input;
    reduction.Reduce(list);
    EXPECT_EQ(ToJson(list), ToJson(c.expected));
  }
}

TEST(TreeReduction, LongWalkIntoACycle) {
  // 1000 -> 1001 -> ... -> 1039 -> 1010: every item of the loop is met
  // again first by its own walk, so each is a root; the tail before the loop
  // ends in 1010, the item where its walk came back.
  MetricMessageList list;
  // Record 1000 + i names 1001 + i as its parent, except 1039, which points back to 1010. This
  // closes a loop of 30 items behind a tail of 10.
  for (int i = 0; i < 40; ++i) {
    list.push_back(P(std::to_string(1000 + i), std::to_string(i == 39 ? 1010 : 1001 + i)));
  }
  TreeReduction reduction = ProcessGroup();
  reduction.Reduce(list);
  // Thirty roots remain, one per loop item. 1010 collects the ten tail records plus itself, hence
  // User and Count 11.
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(ToJson(list.front()), ToJson(P("1010", "1011", 11, 11)));
  for (int i = 1; i < 30; ++i) {
    EXPECT_EQ(ToJson(list[i]), ToJson(P(std::to_string(1010 + i), std::to_string(i == 29 ? 1010 : 1011 + i))));
  }
  // The total is 40: nothing was dropped, although every walk ran into the loop.
  EXPECT_EQ(CountSum(list), 40u);
}

// A chain as deep as a local user can make one: every record lands in the
// head, listed first or last.
TEST(TreeReduction, DeepChainIsOneTree) {
  // Building the chain in both orders checks that the result does not depend on whether a parent
  // is listed before or after its child.
  for (const bool headFirst : {true, false}) {
    SCOPED_TRACE(headFirst ? "head first" : "head last");
    MetricMessageList list;
    for (int i = 0; i < 4000; ++i) {
      const int pid = headFirst ? 1000 + i : 4999 - i;
      // Each pid's parent is pid - 1, and 1000's parent is the stop value 1, so 1000 is the single
      // root and collects all 4000 records.
      list.push_back(P(std::to_string(pid), pid == 1000 ? "1" : std::to_string(pid - 1)));
    }
    TreeReduction reduction = ProcessGroup();
    reduction.Reduce(list);
    EXPECT_EQ(ToJson(list), ToJson(MetricMessageList{P("1000", "1", 4000, 4000)}));
  }
}

TEST(TreeReduction, MultiValueProperties) {
  TreeReduction reduction = ProcessGroup();
  // Command is the only multi-value property here. sshd and bash differ, so the tree under 2 shows
  // <Multi>; both records of the tree under 9 say cron, so it keeps cron.
  reduction.setMultiProperties({{"Command", "<Multi>"}});
  MetricMessageList list = {
      Record({}, {{"PID", "2"}, {"PPID", "1"}, {"Command", "sshd"}, {"new_data", "false"}}),
      Record({}, {{"PID", "3"}, {"PPID", "2"}, {"Command", "bash"}, {"new_data", "false"}}),
      Record({}, {{"PID", "9"}, {"PPID", "1"}, {"Command", "cron"}, {"new_data", "false"}}),
      Record({}, {{"PID", "10"}, {"PPID", "9"}, {"Command", "cron"}, {"new_data", "false"}}),
  };
  reduction.Reduce(list);
  const MetricMessageList expected = {
      Record({}, {{"PID", "2"}, {"PPID", "1"}, {"Command", "<Multi>"}, {"new_data", "false"}}),
      Record({}, {{"PID", "9"}, {"PPID", "1"}, {"Command", "cron"}, {"new_data", "false"}}),
  };
  EXPECT_EQ(ToJson(list), ToJson(expected));
}

// An empty base or parent property fails even for an empty list. A record lacking either property
// fails with its own message. In these cases the list is left exactly as it was.
TEST(TreeReduction, Errors) {
  struct Case {
    const char* reason;
    std::string base;
    std::string parent;
    MetricMessageList input;
    std::string error;
    MetricMessageList after;  // the list as the failure leaves it
  };
  const std::string unconfigured = "Base and parent properties must be specified for tree reductions";
  // In the failed merge, 6 and 7 are folded into 5 and removed before 8, whose User is a double,
  // fails against the unsigned User. The list then still holds 5 with its original sums, followed
  // by 8 and the untouched 9.
  const std::vector<Case> cases = {
      {"nothing configured, empty list", "", "", {}, unconfigured, {}},
      {"no parent property", "PID", "", {P("5", "1")}, unconfigured, {P("5", "1")}},
      {"no base property", "", "PPID", {P("5", "1")}, unconfigured, {P("5", "1")}},
      {"a record without the base property",
       "PID",
       "PPID",
       {P("5", "1"), Record({}, {{"PPID", "1"}, {"new_data", "false"}})},
       "Unexpected message encountered while reducing data.  Reduction base property field is missing.",
       {P("5", "1"), Record({}, {{"PPID", "1"}, {"new_data", "false"}})}},
      {"a record without the parent property",
       "PID",
       "PPID",
       {P("5", "1"), Record({}, {{"PID", "6"}, {"new_data", "false"}})},
       "Unexpected message encountered while reducing data.  Reduction parent property field is missing.",
       {P("5", "1"), Record({}, {{"PID", "6"}, {"new_data", "false"}})}},
      {"a failed merge: the children merged before it are gone, the rest stay",
       "PID",
       "PPID",
       {P("5", "1"), P("6", "5"), P("7", "5"),
        Record({{"User", 1.0}}, {{"PID", "8"}, {"PPID", "5"}, {"new_data", "false"}}), P("9", "5")},
       "Metric type mismatch.",
       {P("5", "1"), Record({{"User", 1.0}}, {{"PID", "8"}, {"PPID", "5"}, {"new_data", "false"}}), P("9", "5")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TreeReduction reduction;
    reduction.setBaseProperty(c.base);
    reduction.setParentProperty(c.parent);
    reduction.setStopValues({"0", "1"});
    // The getters return exactly what was set, empty strings included.
    EXPECT_EQ(reduction.getBaseProperty(), c.base);
    EXPECT_EQ(reduction.getParentProperty(), c.parent);
    MetricMessageList list = c.input;
    EXPECT_EQ(ErrorOf([&] { reduction.Reduce(list); }), c.error);
    EXPECT_EQ(ToJson(list), ToJson(c.after));
  }
}

// With the clock fixed, every timing line reads 0 microseconds, so the full debug text can be
// compared. 4242 is logged once for each record naming it as a parent, here twice.
TEST(TreeReduction, DebugLinesAndTimer) {
  Common::Utils::PerfTimer::SetNowFunction(&FixedNow);
  LogCapture capture(Common::Logging::debug);
  TreeReduction reduction = ProcessGroup();
  MetricMessageList list = {P("5000", "4242"), P("5001", "5000"), P("6000", "4242")};
  reduction.Reduce(list);
  const std::vector<std::string> expected = {
      "TreeReduction - initial map building complete: 0 microseconds",
      "4242 is not in the message list, adding to stop values",
      "4242 is not in the message list, adding to stop values",
      "TreeReduction - removal of dead parents complete: 0 microseconds",
      "Found root message with identifier 5000",
      "Found root message with identifier 6000",
      "TreeReduction - map building for root nodes complete: 0 microseconds",
      "Collapsing 5001 into parent 5000",
      "TreeReduction - child process collapse complete: 0 microseconds",
  };
  EXPECT_EQ(capture.Texts(Common::Logging::debug), expected);

  // An empty list still takes the four snapshots.
  capture.Clear();
  MetricMessageList empty;
  reduction.Reduce(empty);
  // Four timing lines, one per phase, are logged even when there are no records.
  EXPECT_EQ(capture.Texts(Common::Logging::debug).size(), 4u);

  // Below the threshold nothing is logged.
  LogCapture quiet(Common::Logging::info);
  // Capturing from info upward, the debug lines of this call are filtered out entirely.
  list = {P("5000", "4242"), P("5001", "5000")};
  reduction.Reduce(list);
  EXPECT_TRUE(quiet.AllTexts().empty());
  // Clears the fixed clock set at the start of this test.
  Common::Utils::PerfTimer::SetNowFunction(nullptr);
}

// A parent without a record acts as a stop value for one call only. After a thousand calls that
// each met a new one, the stop values are still just 0 and 1.
TEST(TreeReduction, MissingParentsAreStopValuesForOneCallOnly) {
  TreeReduction reduction = ProcessGroup();
  // 1,000 cycles, each with a parent that no earlier cycle has seen.
  for (int i = 0; i < 1000; ++i) {
    const std::string missing = std::to_string(100000 + i);
    // One record sits under a missing parent and one under the stop value 0. Both are roots, so
    // two records remain after each call.
    MetricMessageList list = {P(std::to_string(i + 2), missing), P(std::to_string(i + 2) + "0", "0")};
    reduction.Reduce(list);
    ASSERT_EQ(list.size(), 2u);
  }
  EXPECT_EQ(reduction.getStopValues(), (std::vector<std::string>{"0", "1"}));

  // 7 is missing in one cycle, so 10 is a root there; in the next cycle 7
  // has a record and 10 is merged into it.
  MetricMessageList first = {P("10", "7")};
  reduction.Reduce(first);
  EXPECT_EQ(ToJson(first), ToJson(MetricMessageList{P("10", "7")}));
  // Now 7 has a record under 1, so 10 is its child and merges into it: User 1 + 10 = 11, Count 2.
  MetricMessageList second = {P("7", "1", 1), P("10", "7", 10)};
  reduction.Reduce(second);
  EXPECT_EQ(ToJson(second), ToJson(MetricMessageList{P("7", "1", 11, 2)}));
}

// Ids are distinct in every round, so every record must land in exactly one tree. The Count sum
// must equal the input size, and no PID may appear twice among the results.
TEST(TreeReduction, RandomForestsWithCyclesLoseNothing) {
  std::mt19937 random(20261212);
  std::vector<int> ids(400);
  for (int i = 0; i < 400; ++i) {
    ids[i] = i + 2;  // never a stop value
  }
  for (int round = 0; round < 10000; ++round) {
    const int size = std::uniform_int_distribution<int>(1, 200)(random);
    std::shuffle(ids.begin(), ids.end(), random);
    MetricMessageList list;
    TreeReduction::ParentMap parents;
    for (int i = 0; i < size; ++i) {
      const std::string pid = std::to_string(ids[i]);
      std::string ppid;
      // Per record: one in ten gets a stop value, one in ten is its own parent, and one in ten
      // gets an id from 1000 up, which no record has since ids stop at 401. The rest get an id
      // from this round's records, which can close a cycle.
      switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
          ppid = std::to_string(std::uniform_int_distribution<int>(0, 1)(random));  // a stop value
          break;
        case 1:
          ppid = pid;  // its own parent
          break;
        case 2:
          ppid = std::to_string(1000 + i);  // a parent without a record
          break;
        default:
          ppid = std::to_string(ids[std::uniform_int_distribution<int>(0, size - 1)(random)]);  // maybe a cycle
      }
      list.push_back(Record({{"Count", std::uint64_t{1}}}, {{"PID", pid}, {"PPID", ppid}, {"new_data", "false"}}));
      // Mirrors the list as a map from each id to its parent, for the walker checks below.
      parents.emplace(pid, ppid);
    }

    TreeReduction reduction = ProcessGroup();
    reduction.Reduce(list);
    ASSERT_EQ(CountSum(list), static_cast<std::uint64_t>(size)) << "round " << round;
    std::set<std::string> pids;
    for (const auto& record : list) {
      // The first property of every record built in this test is PID.
      ASSERT_TRUE(pids.insert(record.second.second[0].m_value).second) << "round " << round;
    }
    // A root's own walk returns that root, and the roots resolved once per
    // call are the ones each item's own walk finds.
    if (round % 10 == 0) {
      TreeReduction walker = ProcessGroup();
      // Missing parents are handled before any walk, the same order as the phases Reduce logs, so
      // such parents end a walk as stop values do.
      walker.ProcessMissingParents(parents);
      const TreeReduction::RootOfMap roots = walker.ResolveRoots(parents);
      // ResolveRoots yields a root for every item in the parent map.
      ASSERT_EQ(roots.size(), parents.size()) << "round " << round;
      for (const auto& entry : parents) {
        const std::string root = walker.GetRootItem(entry.first, parents);
        ASSERT_EQ(walker.GetRootItem(root, parents), root) << "round " << round << " item " << entry.first;
        ASSERT_EQ(roots.at(entry.first), root) << "round " << round << " item " << entry.first;
      }
    }
  }
}
