// The pod CPU group over copies of the pod cgroup fixture tree, one snapshot
// per cycle from tests/fixtures/groups/pod-cpu/<scenario>/tN (a ".remove"
// file in a snapshot lists paths that vanish in that cycle). Each scenario's
// cycles are compared whole with tests/golden/pod-cpu/<scenario>.json;
// DARNU_UPDATE_GOLDEN=1 rewrites them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "CGroupScenario.h"
#include "system/linux/groups/PodCPUGroup.h"

namespace {

using CGroupScenario::json;
using CGroupScenario::PropertyOf;
using CGroupScenario::StartsWith;
using Common::Logging::SeverityLevels;

// The group's own debug lines.
bool GroupLines(SeverityLevels severity, const std::string& text) {
  return severity == Common::Logging::debug &&
         (StartsWith(text, "Pod count is ") || StartsWith(text, "Skipping pod ") ||
          StartsWith(text, "CPU cgroup data is not available") || StartsWith(text, "No pod CPU collection") ||
          text.find(" - Pod containers ") != std::string::npos);
}

// Runs every snapshot of the scenario as one cycle, a minute apart, and
// compares them with the scenario's golden file.
json RunScenario(const std::string& name) {
  CGroupScenario::Scenario scenario("pod-cpu", name, "pods");
  CGroupScenario::Probe<System::Groups::PodCPUGroup> group(true, "Pod_CPU");
  const json cycles = scenario.Run(group, &GroupLines);
  scenario.ExpectGolden(cycles);
  return cycles;
}

// The "Container_ID" values and intervals of one cycle's records, in order.
std::vector<std::pair<std::string, std::int64_t>> Reported(const json& cycle) {
  return CGroupScenario::IdsAndIntervals(cycle, "Pod");
}

using R = std::vector<std::pair<std::string, std::int64_t>>;

// The second cycle's metrics of pod 0f3a77b1, summed over its two container
// directories. c1: throttling 1 -> 3, 2 -> 7, user 100 -> 160, system 50 -> 70
// ticks; c2: 0 -> 1, 0 -> 1, 40 -> 60, 10 -> 20; the host 100 -> 200 ticks.
json PodOf0f3a77b1Metrics() {
  return json::array({{{"metricName", "Throttling"}, {"value", 3}},
                      {{"metricName", "Throttling_Time"}, {"value", 6}},
                      {{"metricName", "User"}, {"value", 800}},
                      {{"metricName", "System"}, {"value", 300}},
                      {{"metricName", "Busy"}, {"value", 1100}},
                      {{"metricName", "Delta"}, {"value", 1000}}});
}

// Cycle 1: every pod new, only the count line. Cycle 2: one "Pod_CPU" record
// per pod with CPU directories, its metrics summed over the pod's container
// directories before the difference; the pod without container directories
// reads no metrics and reports nothing; then "Pod" with "Pod_Count".
TEST(PodCPUGroup, SummedOverTheContainerDirectories) {
  const json cycles = RunScenario("summed");
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_TRUE(cycles[0]["records"].empty());
  EXPECT_EQ(cycles[0]["log"], json::array({"Pod count is 0"}));
  EXPECT_EQ(Reported(cycles[1]), (R{{"0f3a77b1", 60000}, {"5d6e", 60000}, {"9a9a", 60000}, {"Pod", 60000}}));
  EXPECT_EQ(cycles[1]["records"][0]["metrics"], PodOf0f3a77b1Metrics());
  EXPECT_EQ(cycles[1]["records"][3]["metrics"], json::array({{{"metricName", "Pod_Count"}, {"value", 3}}}));
  EXPECT_EQ(PropertyOf(cycles[1]["records"][0], "new_data"), "true");
}

// A pod without its CPU directory for one cycle logs the empty reading and
// keeps its baseline: its next record spans both cycles, as its differences do.
TEST(PodCPUGroup, CPUGapKeepsTheBaseline) {
  const json cycles = RunScenario("cpu-gap");
  ASSERT_EQ(cycles.size(), 3u);
  const auto log = cycles[1]["log"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(log.begin(), log.end(), "No pod CPU collection, no raw metrics available"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "CPU cgroup data is not available for pod: pod5d6e"), log.end());
  EXPECT_EQ(Reported(cycles[1]), (R{{"0f3a77b1", 60000}, {"9a9a", 60000}, {"Pod", 60000}}));
  EXPECT_EQ(Reported(cycles[2]), (R{{"0f3a77b1", 60000}, {"5d6e", 120000}, {"9a9a", 60000}, {"Pod", 60000}}));
}

// A pod whose container set changed (c2 replaced by c5) gives no record in
// that cycle, with the restart line, and differences again in the next.
TEST(PodCPUGroup, ChangedContainersCostOneCycle) {
  const json cycles = RunScenario("containers-changed");
  ASSERT_EQ(cycles.size(), 3u);
  const auto log = cycles[1]["log"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Pod_CPU - Pod containers have changed for pod 0f3a77b1"), 1);
  EXPECT_EQ(Reported(cycles[1]), (R{{"5d6e", 60000}, {"9a9a", 60000}, {"Pod", 60000}}));
  EXPECT_EQ(Reported(cycles[2]), (R{{"0f3a77b1", 60000}, {"5d6e", 60000}, {"9a9a", 60000}, {"Pod", 60000}}));
}

}  // namespace

namespace {

// The cpu and cpuacct controllers mounted apart: each container directory's
// throttling counters come from its twin under the cpu controller and are
// summed over the pod like its times.
TEST(PodCPUGroup, ThrottlingFromTheCpuControllerMountedApart) {
  const json cycles = RunScenario("split-mounts");
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(Reported(cycles[1]), (R{{"0f3a77b1", 60000}, {"Pod", 60000}}));
  EXPECT_EQ(cycles[1]["records"][0]["metrics"], PodOf0f3a77b1Metrics());
}

}  // namespace
