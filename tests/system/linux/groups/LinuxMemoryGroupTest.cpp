/*
 * Checks the Linux memory group over meminfo and vmstat files in a temporary host tree laid over a
 * base host and found through XKT_FS_PREFIX. A table of cases lays snapshots, removes files or
 * writes given contents per step. It then compares each cycle's result, the last cycle's record
 * and the error log. The meminfo figures appear from the first cycle, converted from kB to bytes.
 * The page figures are differences and need an earlier good vmstat reading. A last test checks the
 * value type of every figure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/GroupCycles.h"
#include "support/HostSnapshots.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/LinuxMemoryGroup.h"

using GroupTest::Cycles;
using GroupTest::Record;
using nlohmann::json;
using System::Groups::LinuxMemoryGroup;
using TestSupport::HostSnapshots;
using TestSupport::LogCapture;

namespace {

const std::filesystem::path FIXTURES = std::filesystem::path(DARNU_FIXTURES_DIR);
const std::filesystem::path BASE = FIXTURES / "proc" / "x86-host";
// Scenario snapshots below it are laid over BASE step by step.
const std::filesystem::path MEMORY = FIXTURES / "groups" / "memory";

using Step = TestSupport::HostStep;

// The base host's meminfo: MemAvailable 12288 kB of MemTotal 16384 kB, swap
// 4000 of 4096 kB free, buffers 512 kB, cache 2048 kB.
const GroupTest::Metrics BASE_MEMINFO = {{"Swap_Free", 4096000}, {"Swap_Used", 98304},    {"Buffers", 524288},
                                         {"Cache", 2097152},     {"Real_Free", 12582912}, {"Real_Used", 4194304}};
// pgpgin +50 kB, pgpgout +10 kB.
const GroupTest::Metrics PAGES = {{"Pages_In", 51200}, {"Pages_Out", 10240}};

// Appends b after a; expected records list the meminfo figures before the page figures, matching
// the dumped JSON order.
GroupTest::Metrics Join(GroupTest::Metrics a, const GroupTest::Metrics& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

json Memory(std::int64_t intervalMs, const GroupTest::Metrics& metrics, const std::string& newData) {
  return Record("Memory", intervalMs, metrics, {{"new_data", newData}});
}

// One table row: steps, each cycle's result, the last cycle's record and the expected error texts.
struct Case {
  const char* reason;
  std::vector<Step> steps;
  std::vector<std::string> results;
  json lastCycle;
  std::vector<std::string> errors;  // "{meminfo}", "{vmstat}" stand for the paths
};

}  // namespace

TEST(LinuxMemoryGroup, Cycles) {
  // A vmstat with pgpgin but no pgpgout, written as the file's whole contents in the last row.
  const std::string vmstatWithoutPgpgout = "pgpgin 100\npswpin 7\n";
  // Every kB figure is multiplied by 1024. MemAvailable 12288 kB gives Real_Free 12582912, and
  // Real_Used is (16384 - 12288) * 1024 = 4194304. Swap_Used is (4096 - 4000) * 1024 = 98304.
  // Without MemAvailable, free is 1 + 2 + 3 = 6 kB, or 6144 bytes. Free figures above their totals
  // give used 0.
  const std::vector<Case> cases = {
      {"first cycle: the six meminfo figures, interval 0, sent",
       {{"with-available/t0"}},
       {"true"},
       json::array({Memory(0, BASE_MEMINFO, "true")}),
       {}},
      {"MemAvailable is the free figure; pgpgin +50 gives 50 KiB paged in",
       {{"with-available/t0"}, {"with-available/t1"}},
       {"true", "true"},
       json::array({Memory(60000, Join(BASE_MEMINFO, PAGES), "true")}),
       {}},
      {"without MemAvailable: free + buffers + cache (1 + 2 + 3 kB); zero swap gives zeros",
       {{"without-available/t0"}, {"without-available/t1"}},
       {"true", "true"},
       json::array({Memory(60000,
                           Join({{"Swap_Free", 0},
                                 {"Swap_Used", 0},
                                 {"Buffers", 2048},
                                 {"Cache", 3072},
                                 {"Real_Free", 6144},
                                 {"Real_Used", 16384 * 1024 - 6144}},
                                PAGES),
                           "true")}),
       {}},
      {"free figures above their totals give 0 used, not a wrapped difference",
       {{"free-above-total/t0"}},
       {"true"},
       json::array({Memory(0,
                           {{"Swap_Free", 20480},
                            {"Swap_Used", 0},
                            {"Buffers", 524288},
                            {"Cache", 2097152},
                            {"Real_Free", 2048000},
                            {"Real_Used", 0}},
                           "true")}),
       {}},
      {"meminfo missing: nothing in cycle 1, the page figures alone in cycle 2",
       {{"with-available/t0", {"proc/meminfo"}}, {"with-available/t1"}},
       {"false", "true"},
       json::array({Memory(60000, PAGES, "true")}),
       {"Unable to read meminfo file {meminfo}. Reason: Unable to open file {meminfo}",
        "Unable to retrieve fields from file: {meminfo}. Reason: Key \"MemTotal\" was not found in file {meminfo}",
        "Unable to read meminfo file {meminfo}. Reason: Unable to open file {meminfo}",
        "Unable to retrieve fields from file: {meminfo}. Reason: Key \"MemTotal\" was not found in file {meminfo}"}},
      {"vmstat missing in cycle 2: the page difference of cycle 3 spans two minutes, and so does its interval",
       {{"with-available/t0"}, {"", {"proc/vmstat"}}, {"with-available/t1"}},
       {"true", "true", "true"},
       json::array({Memory(120000, Join(BASE_MEMINFO, PAGES), "false")}),
       {"Unable to read file: {vmstat}. Reason: Unable to open file {vmstat}"}},
      {"a meminfo value that is not a number: the figures read before it stay out as well, and without page figures "
       "yet nothing is sent",
       {{"with-available/t0", {}, {{"proc/meminfo", "MemTotal: 16384 kB\nMemFree: x kB\n"}}}},
       {"false"},
       json::array(),
       {"Unable to retrieve fields from file: {meminfo}. Reason: Failed to convert value 'x kB' to unsigned "
        "64-bit integer."}},
      {"pgpgout missing twice in a row: no page figures, nothing read past the counters there are",
       {{"with-available/t0"},
        {"", {}, {{"proc/vmstat", vmstatWithoutPgpgout}}},
        {"", {}, {{"proc/vmstat", vmstatWithoutPgpgout}}}},
       {"true", "true", "true"},
       json::array({Memory(60000, BASE_MEMINFO, "false")}),
       {"Unable to parse vmstat values. Reason: Key \"pgpgout\" was not found in file {vmstat}",
        "Unable to parse vmstat values. Reason: Key \"pgpgout\" was not found in file {vmstat}"}},
  };

  // Each case starts from a fresh copy of BASE with a new log capture and a new group, so no
  // reading carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TestSupport::TempDir temp;
    HostSnapshots host(temp, BASE);
    TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", host.Prefix());
    LogCapture log(Common::Logging::warning);
    // Built after the prefix is set, because the group finds meminfo and vmstat under it.
    LinuxMemoryGroup group(boost::posix_time::seconds(60), "Memory", "metrics", false);

    EXPECT_EQ(GroupTest::RunSteps(group, host, MEMORY, c.steps), c.results);
    EXPECT_EQ(GroupTest::Serialized(group).dump(1), c.lastCycle.dump(1));
    // Both placeholders are replaced by the temp tree's paths, since the group logs absolute
    // paths.
    EXPECT_EQ(log.Texts(Common::Logging::error),
              GroupTest::Substitute(c.errors, {{"meminfo", host.File("proc/meminfo").string()},
                                               {"vmstat", host.File("proc/vmstat").string()}}));
  }
}

// After t0 and t1 there is one record of eight figures: the six meminfo figures plus Pages_In and
// Pages_Out.
TEST(LinuxMemoryGroup, EveryFigureIsAnUnsignedByteCount) {
  TestSupport::TempDir temp;
  HostSnapshots host(temp, BASE);
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", host.Prefix());
  Cycles cycles;
  LinuxMemoryGroup group(boost::posix_time::seconds(60), "Memory", "metrics", false);
  cycles.Run(group);
  host.Lay(MEMORY / "with-available" / "t1");
  ASSERT_EQ(cycles.Run(group), "true");
  ASSERT_EQ(group.GetMetrics().size(), 1u);
  // The metric list of the only record.
  const auto& metrics = group.GetMetrics()[0].second.first;
  ASSERT_EQ(metrics.size(), 8u);
  for (const auto& metric : metrics) {
    // The variant must hold std::uint64_t, not a signed or floating type, for each of the eight
    // figures.
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(metric.GetVariant())) << metric.GetName();
  }
}
