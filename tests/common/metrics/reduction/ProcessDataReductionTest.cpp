/*
 * Checks the process-data reduction, which folds the process records that use little CPU and
 * memory into one merged record. Make builds a reduction from a Settings value through its
 * setters. Process and Completed build the two record kinds the reduction sees: an ordinary
 * process record, and the completed-CPU record whose PID is -2. The tests move from the per-record
 * decision in ReduceMessage, to Reduce rewriting a whole list, to the errors raised when a record
 * lacks a metric that a switch needs. Times are given in milliseconds and memory in bytes, while
 * the thresholds are in seconds and megabytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/metrics/RecordJson.h"
#include "common/metrics/reduction/ProcessDataReduction.h"
#include "support/ErrorOf.h"

using Common::Metrics::MetricMessage;
using Common::Metrics::MetricMessageList;
using Common::Metrics::Reduction::ProcessDataReduction;
using TestSupport::ErrorOf;
using TestSupport::Record;
using TestSupport::ToJson;

namespace {

// One megabyte as the reduction counts it, 2^20 bytes. The inclusive memory case needs 2 * MB to
// sit exactly on a 2 MB limit and 2 * MB + 1 to sit just above it.
constexpr std::uint64_t MB = 1048576;

// Inputs for one process record. By default records agree on new_data, Login and PPID, so a merge
// of them keeps those values and only the deliberate differences show.
struct Proc {
  std::string pid;
  std::string command;
  // CPU times are in milliseconds, so 600 plus 400 makes the 1.0 s that just meets a CPU threshold
  // of 1.0.
  double userMs;
  double systemMs;
  // Resident memory in bytes, compared against a threshold given in megabytes.
  std::uint64_t rss;
  std::string newData = "false";
  std::string login = "root";
  std::string ppid = "1";
};

// A process record as the process data group writes it (the parts the
// reduction reads or rewrites).
MetricMessage Process(const Proc& p, std::uint64_t count = 1) {
  // The sort value is the total CPU time in milliseconds, so a merged record's sort value is the
  // sum of its parts, for example 1000 + 500 = 1500.
  return Record({{"User", p.userMs}, {"System", p.systemMs}, {"RSS", p.rss}, {"Count", count}},
                {{"PID", p.pid},
                 {"PPID", p.ppid},
                 {"Command", p.command},
                 {"Login", p.login},
                 {"Start_Time", "2026-12-12 10:00:00 UTC"},
                 {"new_data", p.newData}},
                p.userMs + p.systemMs);
}

// The completed-CPU record: CPU times of the processes that ended, no "RSS".
MetricMessage Completed(double userMs, double systemMs) {
  // Count is 0 here, so merging one process into this record gives Count 1. No RSS metric and no
  // sort value are given.
  return Record({{"User", userMs}, {"System", systemMs}, {"Count", std::uint64_t{0}}},
                {{"PID", "-2"}, {"Command", "<Completed>"}, {"new_data", "false"}});
}

// The four reduction switches: cpuValue is in seconds and rssValue in megabytes. The ReduceMessage
// cases show that a value matters only while its switch is on.
struct Settings {
  bool cpu;
  double cpuValue;
  bool rss;
  double rssValue;
};

// Applies every setting through the public setters, so the Configuration test can read each one
// back through its getter.
ProcessDataReduction Make(const Settings& s) {
  ProcessDataReduction reduction;
  reduction.SetReduceProcessDataByCpu(s.cpu);
  reduction.SetReduceProcessDataByCpuValue(s.cpuValue);
  reduction.SetReduceProcessDataByRss(s.rss);
  reduction.SetReduceProcessDataByRssValue(s.rssValue);
  return reduction;
}

}  // namespace

TEST(ProcessDataReduction, Configuration) {
  const ProcessDataReduction reduction = Make({true, 2.5, true, 64});
  EXPECT_TRUE(reduction.GetReduceProcessDataByCpu());
  EXPECT_EQ(reduction.GetReduceProcessDataByCpuValue(), 2.5);
  EXPECT_TRUE(reduction.GetReduceProcessDataByRss());
  EXPECT_EQ(reduction.GetReduceProcessDataByRssValue(), 64);
  // The reduction starts with this multi-value list without any setter being called. When merged
  // records differ in a listed property, it takes the paired text, so a merged record carries PID
  // -3 and Command <Reduced>.
  const ProcessDataReduction::MultiPropertyList expected = {{"PPID", "<Multi>"},
                                                            {"Command", "<Reduced>"},
                                                            {"Full_Command", "<Multi>"},
                                                            {"Login", "<Multi>"},
                                                            {"ID", "<Multi>"},
                                                            {"GID", "<Multi>"},
                                                            {"CID", "<Multi>"},
                                                            {"PID", "-3"},
                                                            {"Start_Time", "1970-01-01 00:00:00 UTC"}};
  EXPECT_EQ(reduction.getMultiProperties(), expected);

  // The completed-CPU record is recognised by its PID of -2. A record with no PID at all is simply
  // not one, rather than an error.
  EXPECT_TRUE(reduction.IsCompletedMessage(Completed(1, 1)));
  EXPECT_FALSE(reduction.IsCompletedMessage(Process({"7", "sshd", 1, 1, MB})));
  EXPECT_FALSE(reduction.IsCompletedMessage(Record({}, {{"Command", "x"}})));
}

TEST(ProcessDataReduction, ReduceMessage) {
  struct Case {
    const char* reason;
    Settings settings;
    double cpuSeconds;
    double megabytes;
    bool qualifies;
  };
  // Each case traces the rule that a record qualifies when every switched-on measure is at or
  // below its threshold. 0.5 s against 0.49 fails, 200 MB against 199.9 fails, and with neither
  // switch on nothing qualifies whatever the numbers.
  const std::vector<Case> cases = {
      {"both: at both thresholds", {true, 0.5, true, 200}, 0.5, 200, true},
      {"both: CPU above", {true, 0.49, true, 200}, 0.5, 200, false},
      {"both: memory above", {true, 0.5, true, 199.9}, 0.5, 200, false},
      {"CPU only: memory ignored", {true, 0.5, false, 0}, 0.5, 1e9, true},
      {"memory only: CPU ignored", {false, 0, true, 200}, 1e9, 200, true},
      {"neither switch: nothing qualifies", {false, 10, false, 10}, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(Make(c.settings).ReduceMessage(c.cpuSeconds, c.megabytes), c.qualifies);
  }
}

// Reduce rewrites the list in place. A lone qualifying record is left untouched, while two or more
// are replaced by one merged record in the slot of the first of them, and the remaining records
// keep their order.
TEST(ProcessDataReduction, Reduce) {
  struct Case {
    const char* reason;
    Settings settings;
    MetricMessageList input;
    MetricMessageList expected;
  };
  // CPU case: 600 + 400 qualifies at 1.0 s, 601 + 400 does not, 250 + 250 does; merged: User 850,
  // System 650, RSS 5 MB, sort value 1500, new_data true. Memory-only case: the completed record
  // has no RSS but qualifies and becomes the target. It gains cron's RSS as an appended metric,
  // and Count goes from 0 to 1. Properties the completed record lacks, such as Login, are not
  // added.
  std::vector<Case> cases = {
      {"both switches off: unchanged, even records the switches would need metrics of",
       {false, 100, false, 100},
       {Process({"5", "a", 1, 1, MB}), Record({}, {{"PID", "6"}}), Process({"7", "b", 1, 1, MB})},
       {Process({"5", "a", 1, 1, MB}), Record({}, {{"PID", "6"}}), Process({"7", "b", 1, 1, MB})}},
      {"one qualifying record stays as it was, in its place",
       {true, 1.0, false, 0},
       {Process({"5", "java", 4000, 1000, MB}), Process({"6", "sleep", 100, 100, MB}),
        Process({"7", "make", 3000, 0, MB})},
       {Process({"5", "java", 4000, 1000, MB}), Process({"6", "sleep", 100, 100, MB}),
        Process({"7", "make", 3000, 0, MB})}},
      {"CPU threshold inclusive: 1.000 s folds, 1.001 s does not; merged record at the first one's place",
       {true, 1.0, false, 0},
       {Process({"5", "a", 600, 400, 2 * MB}), Process({"6", "b", 601, 400, MB}),
        Process({"7", "c", 250, 250, 3 * MB, "true"})},
       {Record({{"User", 850.0}, {"System", 650.0}, {"RSS", 5 * MB}, {"Count", std::uint64_t{2}}},
               {{"PID", "-3"},
                {"PPID", "1"},
                {"Command", "<Reduced>"},
                {"Login", "root"},
                {"Start_Time", "2026-12-12 10:00:00 UTC"},
                {"new_data", "true"}},
               1500.0),
        Process({"6", "b", 601, 400, MB})}},
      {"memory threshold inclusive, in megabytes of 2^20 bytes",
       {false, 0, true, 2},
       {Process({"5", "a", 9000, 0, 2 * MB + 1}), Process({"6", "b", 9000, 0, 2 * MB})},
       {Process({"5", "a", 9000, 0, 2 * MB + 1}), Process({"6", "b", 9000, 0, 2 * MB})}},
      {"memory switch only: the completed-CPU record qualifies without RSS and becomes the merged record",
       {false, 0, true, 10},
       {Completed(300, 200), Process({"9", "cron", 10, 20, MB, "false", "daemon"}),
        Process({"10", "java", 10, 20, 500 * MB})},
       {Record({{"User", 310.0}, {"System", 220.0}, {"Count", std::uint64_t{1}}, {"RSS", MB}},
               {{"PID", "-3"}, {"Command", "<Reduced>"}, {"new_data", "false"}}, 30.0),
        Process({"10", "java", 10, 20, 500 * MB})}},
      {"both switches: the completed-CPU record is judged by its CPU time only",
       {true, 0.1, true, 10},
       {Completed(300, 200), Process({"9", "cron", 10, 20, MB})},
       {Completed(300, 200), Process({"9", "cron", 10, 20, MB})}},
  };
  // Ten small processes of one login with different commands and parents.
  Case ten{"ten records of one login fold into one with Count 10", {true, 1, true, 100}, {}, {}};
  // Ten processes of 10 + 5 ms and 1 MB each all qualify. Their PPIDs alternate between 0 and 1,
  // and the fifth has new_data true. The merge therefore gives PPID <Multi>, new_data true, User
  // 100, System 50, RSS 10 MB, Count 10 and sort value 150.
  for (int i = 0; i < 10; ++i) {
    ten.input.push_back(Process({std::to_string(100 + i), "cmd" + std::to_string(i), 10, 5, MB,
                                 i == 4 ? "true" : "false", "alice", std::to_string(i % 2)}));
  }
  // At 5000 ms this record is above the 1 s threshold, so it stays, following the merged record.
  ten.input.push_back(Process({"200", "big", 5000, 0, MB, "false", "alice"}));
  ten.expected = {Record({{"User", 100.0}, {"System", 50.0}, {"RSS", 10 * MB}, {"Count", std::uint64_t{10}}},
                         {{"PID", "-3"},
                          {"PPID", "<Multi>"},
                          {"Command", "<Reduced>"},
                          {"Login", "alice"},
                          {"Start_Time", "2026-12-12 10:00:00 UTC"},
                          {"new_data", "true"}},
                         150.0),
                  Process({"200", "big", 5000, 0, MB, "false", "alice"})};
  cases.push_back(ten);

  for (auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProcessDataReduction reduction = Make(c.settings);
    reduction.Reduce(c.input);
    // ToJson shows each metric's alternative, so the merged User must also still be a double, not
    // just equal 850.
    EXPECT_EQ(ToJson(c.input), ToJson(c.expected));
  }
}

// A process record missing a metric that an enabled switch needs makes Reduce fail with the base
// lookups' message. The completed-CPU record is instead judged on whatever metrics it has.
TEST(ProcessDataReduction, MissingMetrics) {
  struct Case {
    const char* reason;
    Settings settings;
    MetricMessage record;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a process record without User",
       {true, 1, false, 0},
       Record({{"System", 1.0}, {"RSS", MB}}, {{"PID", "5"}, {"new_data", "false"}}),
       "Unexpected message encountered while reducing data.  Missing metric User."},
      {"a process record without RSS under the memory switch",
       {false, 0, true, 1},
       Record({{"User", 1.0}, {"System", 1.0}}, {{"PID", "5"}, {"new_data", "false"}}),
       "Unexpected message encountered while reducing data.  Missing metric RSS."},
      {"a completed-CPU record lacking a metric is judged with what was read, not an error",
       {true, 1, false, 0},
       Record({{"User", 1.0}}, {{"PID", "-2"}, {"new_data", "false"}}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ProcessDataReduction reduction = Make(c.settings);
    // The leading record uses 5000 ms, so it never qualifies under the CPU switch. The copy taken
    // next is what a failing case must still match afterwards.
    MetricMessageList list = {Process({"1", "init", 5000, 0, MB}), c.record};
    const MetricMessageList before = list;
    EXPECT_EQ(ErrorOf([&] { reduction.Reduce(list); }), c.error);
    // Only failing cases compare the list; the completed-CPU case merely has to pass without an
    // error.
    if (!c.error.empty()) {
      EXPECT_EQ(ToJson(list), ToJson(before));
    }
  }
  // A metric of another value type is the metric model's type error.
  ProcessDataReduction reduction = Make({false, 0, true, 1});
  // RSS stored as a double is not converted when read under the memory switch, so the variant
  // access throws rather than reporting a missing metric.
  MetricMessageList list = {Record({{"RSS", 1.0}}, {{"PID", "5"}, {"new_data", "false"}})};
  EXPECT_THROW(reduction.Reduce(list), std::bad_variant_access);
}
