// The pod CPU group over copies of the pod cgroup fixture tree, one snapshot
// per cycle from tests/fixtures/groups/pod-cpu/<scenario>/tN (a ".remove"
// file in a snapshot lists paths that vanish in that cycle). Each scenario's
// cycles are compared whole with tests/golden/pod-cpu/<scenario>.json;
// DARNU_UPDATE_GOLDEN=1 rewrites them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "GroupCycles.h"
#include "support/HostSnapshots.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/PodCPUGroup.h"
#include "system/linux/pods/PodFactory.h"
#include "system/linux/proc/ProcTimeConverter.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Common::Logging::debug;
using System::Groups::PodCPUGroup;

const fs::path FIXTURES = fs::path(DARNU_FIXTURES_DIR);
const std::string GOLDEN_DIR = std::string(DARNU_SOURCE_DIR) + "/tests/golden/pod-cpu/";

long HundredTicks() {
  return 100;
}

// Discovery lists in directory order, which differs between file systems;
// the golden files need one order, and "new_data" depends on it.
std::vector<System::Pod::Pod> SortedPods() {
  auto pods = System::Pod::PodFactory::GetAllPods();
  std::sort(pods.begin(), pods.end(),
            [](const auto& a, const auto& b) { return a.GetSanitizedPodID() < b.GetSanitizedPodID(); });
  return pods;
}

// The group's own debug lines.
std::vector<std::string> GroupLines(const TestSupport::LogCapture& capture) {
  std::vector<std::string> lines;
  for (const auto& line : capture.Texts(debug)) {
    if (line.rfind("Pod count is ", 0) == 0 || line.rfind("Skipping pod ", 0) == 0 ||
        line.rfind("CPU cgroup data is not available", 0) == 0 || line.rfind("No pod CPU collection", 0) == 0 ||
        line.find(" - Pod containers ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

void ExpectGolden(const std::string& name, const json& actual) {
  const std::string path = GOLDEN_DIR + name + ".json";
  if (std::getenv("DARNU_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(GOLDEN_DIR);
    std::ofstream(path) << actual.dump(2) << "\n";
    return;
  }
  json expected;
  try {
    expected = json::parse(TestSupport::ReadFile(path));
  } catch (const std::exception& e) {
    FAIL() << "golden file " << path << ": " << e.what();
  }
  EXPECT_EQ(actual.dump(2), expected.dump(2)) << "golden file " << path;
}

// Runs every snapshot of the scenario as one cycle, a minute apart.
json RunScenario(const std::string& scenario) {
  TestSupport::TempDir temp;
  TestSupport::HostSnapshots host(temp, FIXTURES / "cgroup" / "pods");
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", host.Prefix());
  System::Proc::ProcTimeConverter::SetTickRateFunction(&HundredTicks);
  PodCPUGroup group(boost::posix_time::minutes(1), "Pod_CPU", "pods", true,
                    Common::Metrics::CollectionType::ContainersPods);
  group.SetPodLister(&SortedPods);
  GroupTest::Cycles cycles;
  json out = json::array();
  for (int t = 0;; ++t) {
    const fs::path snapshot = FIXTURES / "groups" / "pod-cpu" / scenario / ("t" + std::to_string(t));
    if (!fs::exists(snapshot)) {
      break;
    }
    host.Lay(snapshot);
    if (fs::exists(host.File(".remove"))) {
      std::istringstream removals(TestSupport::ReadFile(host.File(".remove")));
      for (std::string line; std::getline(removals, line);) {
        host.Remove(line);
      }
      host.Remove(".remove");
    }
    TestSupport::LogCapture capture(debug);
    const std::string result = cycles.Run(group);
    out.push_back({{"cycle", t + 1},
                   {"result", result},
                   {"records", GroupTest::Serialized(group)},
                   {"log", GroupLines(capture)}});
  }
  System::Proc::ProcTimeConverter::SetTickRateFunction(nullptr);
  return out;
}

std::string PropertyOf(const json& record, const std::string& property) {
  for (const auto& p : record["properties"]) {
    if (p["property_name"] == property) {
      return p["property_value"];
    }
  }
  return "";
}

// The "Container_ID" values and intervals of one cycle's records, in order.
std::vector<std::pair<std::string, std::int64_t>> Reported(const json& cycle) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& record : cycle["records"]) {
    out.emplace_back(record["groupName"] == "Pod" ? "Pod" : PropertyOf(record, "Container_ID"),
                     record["interval"].get<std::int64_t>());
  }
  return out;
}

using R = std::vector<std::pair<std::string, std::int64_t>>;

// Cycle 1: every pod new, only the count line. Cycle 2: one "Pod_CPU" record
// per pod with CPU directories, its metrics summed over the pod's container
// directories before the difference; the pod without container directories
// reads no metrics and reports nothing; then "Pod" with "Pod_Count".
TEST(PodCPUGroup, SummedOverTheContainerDirectories) {
  const json cycles = RunScenario("summed");
  ExpectGolden("summed", cycles);
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_TRUE(cycles[0]["records"].empty());
  EXPECT_EQ(cycles[0]["log"], json::array({"Pod count is 0"}));
  EXPECT_EQ(Reported(cycles[1]), (R{{"0f3a77b1", 60000}, {"5d6e", 60000}, {"9a9a", 60000}, {"Pod", 60000}}));
  // c1: throttling 1 -> 3, 2 -> 7, user 100 -> 160, system 50 -> 70 ticks;
  // c2: 0 -> 1, 0 -> 1, 40 -> 60, 10 -> 20; the host 100 -> 200 ticks.
  const json expected = json::array({{{"metricName", "Throttling"}, {"value", 3}},
                                     {{"metricName", "Throttling_Time"}, {"value", 6}},
                                     {{"metricName", "User"}, {"value", 800}},
                                     {{"metricName", "System"}, {"value", 300}},
                                     {{"metricName", "Busy"}, {"value", 1100}},
                                     {{"metricName", "Delta"}, {"value", 1000}}});
  EXPECT_EQ(cycles[1]["records"][0]["metrics"], expected);
  EXPECT_EQ(cycles[1]["records"][3]["metrics"], json::array({{{"metricName", "Pod_Count"}, {"value", 3}}}));
  EXPECT_EQ(PropertyOf(cycles[1]["records"][0], "new_data"), "true");
}

// A pod without its CPU directory for one cycle logs the empty reading and
// keeps its baseline: its next record spans both cycles, as its differences do.
TEST(PodCPUGroup, CPUGapKeepsTheBaseline) {
  const json cycles = RunScenario("cpu-gap");
  ExpectGolden("cpu-gap", cycles);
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
  ExpectGolden("containers-changed", cycles);
  ASSERT_EQ(cycles.size(), 3u);
  const auto log = cycles[1]["log"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Pod_CPU - Pod containers have changed for pod 0f3a77b1"), 1);
  EXPECT_EQ(Reported(cycles[1]), (R{{"5d6e", 60000}, {"9a9a", 60000}, {"Pod", 60000}}));
  EXPECT_EQ(Reported(cycles[2]), (R{{"0f3a77b1", 60000}, {"5d6e", 60000}, {"9a9a", 60000}, {"Pod", 60000}}));
}

}  // namespace
