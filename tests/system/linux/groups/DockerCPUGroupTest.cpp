// The container CPU group over copies of the cgroup fixture tree, one
// snapshot per cycle from tests/fixtures/groups/docker-cpu/<scenario>/tN
// (a ".remove" file in a snapshot lists paths that vanish in that cycle).
// Each scenario's cycles are compared whole with
// tests/golden/docker-cpu/<scenario>.json; DARNU_UPDATE_GOLDEN=1 rewrites them.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "CGroupScenario.h"
#include "system/linux/groups/DockerCPUGroup.h"

namespace {

using CGroupScenario::json;
using CGroupScenario::PropertyOf;
using Common::Logging::SeverityLevels;

// The group's own debug lines.
bool GroupLines(SeverityLevels severity, const std::string& text) {
  return severity == Common::Logging::debug && (CGroupScenario::StartsWith(text, "Container count is ") ||
                                                CGroupScenario::StartsWith(text, "Skipping container ") ||
                                                CGroupScenario::StartsWith(text, "CPU cgroup data is not available") ||
                                                text.find(" - Counter ") != std::string::npos);
}

// Runs every snapshot of the scenario as one cycle, a minute apart, and
// compares them with the scenario's golden file.
json RunScenario(const std::string& name) {
  CGroupScenario::Scenario scenario("docker-cpu", name);
  CGroupScenario::Probe<System::Groups::DockerCPUGroup> group(true, "Docker_CPU");
  const json cycles = scenario.Run(group, &GroupLines);
  scenario.ExpectGolden(cycles);
  return cycles;
}

// The "Container_ID" values and intervals of one cycle's records, in order.
std::vector<std::pair<std::string, std::int64_t>> Reported(const json& cycle) {
  return CGroupScenario::IdsAndIntervals(cycle, "Docker");
}

// Cycle 1: every container new, nothing sent but the count line. Cycle 2:
// five listed with CPU data, two of them new: three records and a count of
// 3. Cycle 3: the two new ones report too, and their first record raises
// "new_data" for the rest of the cycle.
TEST(DockerCPUGroup, FiveListedTwoNew) {
  const json cycles = RunScenario("five-listed");
  ASSERT_EQ(cycles.size(), 3u);
  EXPECT_TRUE(cycles[0]["records"].empty());
  using R = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(Reported(cycles[1]), (R{{"aaa111", 60000}, {"abc", 60000}, {"ccc333", 60000}, {"Docker", 60000}}));
  EXPECT_EQ(cycles[1]["records"][3]["metrics"][0]["value"], 3);
}

// A restart under the same id (all tasks replaced) and a changed cpu.stat key
// set each cost one cycle; a container without a pids directory never
// reports, because two empty process sets count as a restart.
TEST(DockerCPUGroup, RestartAndChangedKeySet) {
  const json cycles = RunScenario("restart");
  ASSERT_EQ(cycles.size(), 3u);
  using R = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(Reported(cycles[1]), (R{{"ccc333", 60000}, {"Docker", 60000}}));
  EXPECT_EQ(Reported(cycles[2]), (R{{"aaa111", 60000}, {"abc", 60000}, {"ccc333", 60000}, {"Docker", 60000}}));
}

// A container without its CPU directory for one cycle keeps its baseline: its
// next record spans both cycles, as its differences do. A container whose
// reading raises is skipped alone, with a debug line, and differences against
// its stored reading next time.
TEST(DockerCPUGroup, GapAndFailingReadingKeepTheBaseline) {
  const json cycles = RunScenario("cpu-gap");
  ASSERT_EQ(cycles.size(), 3u);
  using R = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(Reported(cycles[1]), (R{{"aaa111", 60000}, {"Docker", 60000}}));
  EXPECT_EQ(Reported(cycles[2]), (R{{"aaa111", 60000}, {"abc", 120000}, {"ccc333", 120000}, {"Docker", 60000}}));
}

// aaa111's "User" goes down while its processes stay (a counter reset under
// the same cgroup): no record in that cycle, one debug line, and the next
// cycle differences against the lower reading.
TEST(DockerCPUGroup, CounterThatWentDownGivesNoRecordOnce) {
  const json cycles = RunScenario("counter-down");
  ASSERT_EQ(cycles.size(), 3u);
  using R = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(Reported(cycles[1]), (R{{"abc", 60000}, {"ccc333", 60000}, {"Docker", 60000}}));
  EXPECT_EQ(cycles[1]["log"].front(),
            "Docker_CPU - Counter User went down for container aaa111; its reading is the new baseline");
  EXPECT_EQ(cycles[1]["log"].back(), "Container count is 2");
  ASSERT_EQ(Reported(cycles[2]).front(), (std::pair<std::string, std::int64_t>{"aaa111", 60000}));
  EXPECT_EQ(CGroupScenario::MetricValue(cycles[2]["records"][0], "User"), 200) << "240 -> 260 ticks";
}

}  // namespace

namespace {

// The cpu and cpuacct controllers mounted apart (each v1 controller on its
// own): the throttling counters come from the container's directory under
// the cpu controller, the times from its cpuacct directory.
TEST(DockerCPUGroup, ThrottlingFromTheCpuControllerMountedApart) {
  const json cycles = RunScenario("split-mounts");
  ASSERT_EQ(cycles.size(), 2u);
  using R = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(Reported(cycles[1]), (R{{"aaa111", 60000}, {"Docker", 60000}}));
  // Throttled periods 1 -> 4 and time 2000000 -> 9000000 ns; user 100 -> 160
  // and system 50 -> 70 ticks; the host 100 -> 200 ticks.
  const json expected = json::array({{{"metricName", "Throttling"}, {"value", 3}},
                                     {{"metricName", "Throttling_Time"}, {"value", 7000000}},
                                     {{"metricName", "User"}, {"value", 600}},
                                     {{"metricName", "System"}, {"value", 200}},
                                     {{"metricName", "Busy"}, {"value", 800}},
                                     {{"metricName", "Delta"}, {"value", 1000}}});
  EXPECT_EQ(cycles[1]["records"][0]["metrics"], expected);
}

}  // namespace
