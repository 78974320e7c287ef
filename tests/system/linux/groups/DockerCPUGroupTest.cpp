// The container CPU group over copies of the cgroup fixture tree, one
// snapshot per cycle from tests/fixtures/groups/docker-cpu/<scenario>/tN
// (a ".remove" file in a snapshot lists paths that vanish in that cycle).
// Each scenario's cycles are compared whole with
// tests/golden/docker-cpu/<scenario>.json; DARNU_UPDATE_GOLDEN=1 rewrites them.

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
#include "system/linux/docker/ContainerFactory.h"
#include "system/linux/groups/DockerCPUGroup.h"
#include "system/linux/proc/ProcTimeConverter.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Common::Logging::debug;
using System::Groups::DockerCPUGroup;

const fs::path FIXTURES = fs::path(DARNU_FIXTURES_DIR);
const std::string GOLDEN_DIR = std::string(DARNU_SOURCE_DIR) + "/tests/golden/docker-cpu/";

long HundredTicks() {
  return 100;
}

// Discovery lists in directory order, which differs between file systems;
// the golden files need one order, and "new_data" depends on it.
std::vector<System::Docker::Container> SortedContainers() {
  auto containers = System::Docker::ContainerFactory::GetAllContainers();
  std::sort(containers.begin(), containers.end(),
            [](const auto& a, const auto& b) { return a.GetContainerID() < b.GetContainerID(); });
  return containers;
}

// The group's own debug lines, with the temporary prefix masked.
std::vector<std::string> GroupLines(const TestSupport::LogCapture& capture, const std::string& prefix) {
  std::vector<std::string> lines;
  for (auto line : capture.Texts(debug)) {
    if (line.rfind("Container count is ", 0) != 0 && line.rfind("Skipping container ", 0) != 0 &&
        line.rfind("CPU cgroup data is not available", 0) != 0) {
      continue;
    }
    for (std::size_t at; (at = line.find(prefix)) != std::string::npos;) {
      line.replace(at, prefix.size(), "{prefix}");
    }
    lines.push_back(line);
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
  TestSupport::HostSnapshots host(temp, FIXTURES / "cgroup" / "host");
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", host.Prefix());
  System::Proc::ProcTimeConverter::SetTickRateFunction(&HundredTicks);
  DockerCPUGroup group(boost::posix_time::minutes(1), "Docker_CPU", "containers", true,
                       Common::Metrics::CollectionType::ContainersPods);
  group.SetContainerLister(&SortedContainers);
  GroupTest::Cycles cycles;
  json out = json::array();
  for (int t = 0;; ++t) {
    const fs::path snapshot = FIXTURES / "groups" / "docker-cpu" / scenario / ("t" + std::to_string(t));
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
                   {"log", GroupLines(capture, host.Prefix())}});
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
    out.emplace_back(record["groupName"] == "Docker" ? "Docker" : PropertyOf(record, "Container_ID"),
                     record["interval"].get<std::int64_t>());
  }
  return out;
}

}  // namespace

namespace {

// Cycle 1: every container new, nothing sent but the count line. Cycle 2:
// five listed with CPU data, two of them new: three records and a count of
// 3. Cycle 3: the two new ones report too, and their first record raises
// "new_data" for the rest of the cycle.
TEST(DockerCPUGroup, FiveListedTwoNew) {
  const json cycles = RunScenario("five-listed");
  ExpectGolden("five-listed", cycles);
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
  ExpectGolden("restart", cycles);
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
  ExpectGolden("cpu-gap", cycles);
  ASSERT_EQ(cycles.size(), 3u);
  using R = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(Reported(cycles[1]), (R{{"aaa111", 60000}, {"Docker", 60000}}));
  EXPECT_EQ(Reported(cycles[2]), (R{{"aaa111", 60000}, {"abc", 120000}, {"ccc333", 120000}, {"Docker", 60000}}));
}

}  // namespace
