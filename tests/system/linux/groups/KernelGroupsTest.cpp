// The kernel queue and kernel details groups over the host fixtures.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "support/GroupCycles.h"
#include "support/HostSnapshots.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/KernelDetailsGroup.h"
#include "system/linux/groups/KernelQueueGroup.h"

using boost::posix_time::seconds;
using GroupTest::Cycles;
using GroupTest::Record;
using nlohmann::json;
using TestSupport::HostSnapshots;
using TestSupport::LogCapture;

namespace {

// BASE is the full host tree each case starts from; KERNEL holds the scenario snapshots laid over
// it.
const std::filesystem::path FIXTURES = std::filesystem::path(DARNU_FIXTURES_DIR);
const std::filesystem::path BASE = FIXTURES / "proc" / "x86-host";
const std::filesystem::path KERNEL = FIXTURES / "groups" / "kernel";

using Step = TestSupport::HostStep;

// One table row: steps laid in order, each cycle's result, the last cycle's records and the
// expected error texts.
struct Case {
  const char* reason;
  std::vector<Step> steps;
  std::vector<std::string> results;
  json lastCycle;
  std::vector<std::string> errors;  // "{stat}", "{vmstat}", "{meminfo}", "{loadavg}" stand for the paths
};

// Runs the cycles of one case with a group built by the factory
// constructor over the case's own host tree.
template <typename Group>
void RunCase(const Case& c) {
  SCOPED_TRACE(c.reason);
  TestSupport::TempDir temp;
  HostSnapshots host(temp, BASE);
  // The groups find their files themselves, so the prefix must be set before the group is built
  // and kept until the last cycle.
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", host.Prefix());
  // Warning level and above is captured, but only the error texts are compared.
  LogCapture log(Common::Logging::warning);
  Group group(seconds(60), "Kernel", "metrics", false);

  EXPECT_EQ(GroupTest::RunSteps(group, host, KERNEL, c.steps), c.results);
  EXPECT_EQ(GroupTest::Serialized(group).dump(1), c.lastCycle.dump(1));
  // Maps each placeholder to its file in the temp tree, so "{stat}" in an expected text becomes
  // that absolute path.
  std::vector<std::pair<std::string, std::string>> paths;
  for (const char* file : {"stat", "vmstat", "meminfo", "loadavg"}) {
    paths.emplace_back(file, host.File(std::string("proc/") + file).string());
  }
  EXPECT_EQ(log.Texts(Common::Logging::error), GroupTest::Substitute(c.errors, paths));
}

// Run_Queue 3 and the three loads come from the loadavg line "0.50 0.40 0.30 3/250". CPU_Queue is
// the run queue per processor: 3 / 2 = 1.5 with two processors, and 3 / 1 = 3.0 when stat lists
// none.
json Queue(std::int64_t intervalMs, double perProcessor, const std::string& newData) {
  return Record("Kernel_Queue", intervalMs,
                {{"Run_Queue", 3},
                 {"CPU_Queue", perProcessor},
                 {"Load_1_Minute", 0.5},
                 {"Load_5_Minute", 0.4},
                 {"Load_15_Minute", 0.3}},
                {{"new_data", newData}});
}

// Kernel details of the "counters" scenario: Active 2048 kB, Inactive
// 1024 kB, 250 scheduling entities; from t0 to t1 ctxt 1000 -> 1500,
// processes 100 -> 110, pswpin 7 -> 9, pswpout 11 -> 14.
const GroupTest::Metrics SNAPSHOTS = {{"Active_Memory", 2097152}, {"Inactive_Memory", 1048576}, {"Process_Count", 250}};
// Differences from t0 to t1: 1500 - 1000 = 500 switches, 110 - 100 = 10 processes, 9 - 7 = 2 pages
// swapped in, 14 - 11 = 3 swapped out.
const GroupTest::Metrics DIFFS = {{"Context_Switches", 500}, {"Processes", 10}, {"Swap_In", 2}, {"Swap_Out", 3}};

// Appends b after a; the order matters because records are compared as dumped JSON.
GroupTest::Metrics Join(GroupTest::Metrics a, const GroupTest::Metrics& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

json Details(std::int64_t intervalMs, const GroupTest::Metrics& metrics, const std::string& newData) {
  return Record("Kernel_Details", intervalMs, metrics, {{"new_data", newData}});
}

}  // namespace

// The queue group reports from its first cycle with interval 0, since it needs no earlier reading.
// After that its interval is the time between readings, 60000 ms per cycle here.
TEST(KernelQueueGroup, Cycles) {
  // In the stat-missing row, the failed cycle still advances the reader's time, so the record
  // after it carries 60000 rather than 120000.
  const std::vector<Case> cases = {
      {"loadavg 0.50 0.40 0.30 3/250 on 2 processors, first cycle with interval 0",
       {{"counters/t0"}},
       {"true"},
       json::array({Queue(0, 1.5, "true")}),
       {}},
      {"a stat file without per-processor lines counts as one processor",
       {{"no-processors/t0"}},
       {"true"},
       json::array({Queue(0, 3.0, "true")}),
       {}},
      {"later records carry the time between the reader's readings",
       {{"counters/t0"}, {""}, {""}},
       {"true", "true", "true"},
       json::array({Queue(60000, 1.5, "false")}),
       {}},
      {"loadavg missing: no record",
       {{"counters/t0", {"proc/loadavg"}}},
       {"true"},
       json::array(),
       {"Unable to read {loadavg}. Error: Unable to open loadavg file {loadavg} for reading."}},
      {"stat missing: no record, and the reader's time has moved on, so the next interval is one cycle",
       {{"counters/t0"}, {"", {"proc/stat"}}, {"counters/t0"}},
       {"true", "true", "true"},
       json::array({Queue(60000, 1.5, "false")}),
       {"Unable to open {stat} for reading. Error: Unable to open proc file {stat}"}},
  };
  for (const auto& c : cases) {
    RunCase<System::Groups::KernelQueueGroup>(c);
  }
}

// Snapshot values appear from the first cycle; differences need two good readings in a row.
TEST(KernelDetailsGroup, Cycles) {
  // The rows show which read failure drops which figures. A broken stat stops all further reading
  // for that cycle. A broken vmstat drops every difference for that cycle and the next, and cycle
  // 4 gets t2-to-t3 differences of 100, 1, 1 and 1. A broken stat in cycle 2 makes cycle 3 compare
  // against t0, so both its differences and its interval span two minutes.
  const std::vector<Case> cases = {
      {"first cycle: the three snapshot values, interval 0",
       {{"counters/t0"}},
       {"true"},
       json::array({Details(0, SNAPSHOTS, "true")}),
       {}},
      {"second cycle: ctxt 1000 -> 1500 gives 500; Active 2048 kB gives 2097152 bytes",
       {{"counters/t0"}, {"counters/t1"}},
       {"true", "true"},
       json::array({Details(60000, Join(SNAPSHOTS, DIFFS), "true")}),
       {}},
      {"stat broken: no file is read further; the record still goes out, empty",
       {{"counters/t0"}, {"counters/t1", {"proc/stat"}}},
       {"true", "true"},
       json::array({Details(60000, {}, "true")}),
       {"Failure to read {stat} for kernel details collection. Reason: Unable to open proc file {stat}"}},
      {"vmstat broken: fewer counters than before, so no difference at all",
       {{"counters/t0"}, {"counters/t1", {"proc/vmstat"}}},
       {"true", "true"},
       json::array({Details(60000, SNAPSHOTS, "true")}),
       {"Failure to read /proc/vmstat for kernel details collection. Reason: Unable to open file {vmstat}"}},
      {"loadavg broken: no process count and no memory figures, the differences stay",
       {{"counters/t0"}, {"counters/t1", {"proc/loadavg"}}},
       {"true", "true"},
       json::array({Details(60000, DIFFS, "true")}),
       {"Failure to read loadavg data. Error: Unable to open loadavg file {loadavg} for reading."}},
      {"meminfo broken: no memory figures",
       {{"counters/t0"}, {"counters/t1", {"proc/meminfo"}}},
       {"true", "true"},
       json::array({Details(60000, Join({{"Process_Count", 250}}, DIFFS), "true")}),
       {"Unable to read meminfo file {meminfo}. Reason: Unable to open file {meminfo}",
        "Failure to read /proc/meminfo for kernel details collection. Reason: Key \"Active\" was not found in file "
        "{meminfo}"}},
      {"vmstat broken in cycle 2: cycle 3 has no differences either",
       {{"counters/t0"}, {"counters/t1", {"proc/vmstat"}}, {"counters/t2"}},
       {"true", "true", "true"},
       json::array({Details(60000, SNAPSHOTS, "false")}),
       {"Failure to read /proc/vmstat for kernel details collection. Reason: Unable to open file {vmstat}"}},
      {"... and cycle 4 has all four again",
       {{"counters/t0"}, {"counters/t1", {"proc/vmstat"}}, {"counters/t2"}, {"counters/t3"}},
       {"true", "true", "true", "true"},
       json::array({Details(
           60000, Join(SNAPSHOTS, {{"Context_Switches", 100}, {"Processes", 1}, {"Swap_In", 1}, {"Swap_Out", 1}}),
           "false")}),
       {"Failure to read /proc/vmstat for kernel details collection. Reason: Unable to open file {vmstat}"}},
      {"stat broken in cycle 2: cycle 3's differences span two minutes, and so does its interval",
       {{"counters/t0"}, {"counters/t1", {"proc/stat"}}, {"counters/t1"}},
       {"true", "true", "true"},
       json::array({Details(120000, Join(SNAPSHOTS, DIFFS), "false")}),
       {"Failure to read {stat} for kernel details collection. Reason: Unable to open proc file {stat}"}},
  };
  // Every row runs through the same RunCase as the queue group; only the group type differs.
  for (const auto& c : cases) {
    RunCase<System::Groups::KernelDetailsGroup>(c);
  }
}
