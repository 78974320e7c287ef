// The pod memory, disk I/O and network I/O groups over fixture cycles on the
// pods' cgroup tree (see CGroupScenario.h), each scenario compared whole with
// its golden file; the assertions below name what each golden file shows.
// Pod 0f3a77b1 has containers c1 and c2, whose tasks share one network
// namespace with pod 5d6e's; pod 9a9a's task is in the host's namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CGroupScenario.h"
#include "system/linux/groups/PodCPUGroup.h"
#include "system/linux/groups/PodDiskIOGroup.h"
#include "system/linux/groups/PodMemoryGroup.h"
#include "system/linux/groups/PodNetworkIOGroup.h"

namespace {

using namespace CGroupScenario;
using Common::Logging::SeverityLevels;
using R = std::vector<Reported>;
using Names = std::vector<std::string>;

bool GroupLines(SeverityLevels, const std::string& text) {
  return StartsWith(text, "Memory cgroup data is not available") || StartsWith(text, "Skipping pod ") ||
         StartsWith(text, "Unable to retrieve fields from file: ") || StartsWith(text, "Unable to read meminfo") ||
         text.find(" - Pod containers ") != std::string::npos || text.find(" - Counter ") != std::string::npos;
}

// Cycle 1: a record from the first reading on, "Total" last, interval 0; pod
// 7c8d's memory entry lists no container directory, so "Total" alone.
// Cycle 2: led by the two differences (c1 and c2 have no major faults, so
// only "Page_Faults"). Cycle 3: a container joined: no differences. Cycle 4:
// no "MemTotal": an error line per pod and no record. Cycle 5: differences
// against cycle 4's reading. Cycle 6: a gained metric: no differences.
TEST(PodMemoryGroup, Cycles) {
  Scenario scenario("pod-memory", "cycles", "pods");
  Probe<System::Groups::PodMemoryGroup> group(false, "Pod_Memory");
  const json cycles = scenario.Run(group, &GroupLines);
  scenario.ExpectGolden(cycles);
  ASSERT_EQ(cycles.size(), 6u);

  ASSERT_EQ(ReportedIn(cycles[0]), (R{{"Pod_Memory", "0f3a77b1", 0}, {"Pod_Memory", "7c8d", 0}}));
  EXPECT_EQ(MetricNames(cycles[0]["records"][0]), (Names{"Cache", "RSS", "Usage", "Max_Usage", "Total"}));
  EXPECT_EQ(MetricValue(cycles[0]["records"][0], "Usage"), 25000) << "summed over c1 and c2";
  EXPECT_EQ(MetricNames(cycles[0]["records"][1]), (Names{"Total"}));
  EXPECT_EQ(PropertyNames(cycles[0]["records"][1]), (Names{"Container_ID", "new_data"}));
  EXPECT_EQ(PropertyOf(cycles[0]["records"][1], "new_data"), "true");

  EXPECT_EQ(MetricNames(cycles[1]["records"][0]),
            (Names{"Page_Faults", "Cache", "RSS", "Usage", "Max_Usage", "Total"}));
  EXPECT_EQ(MetricValue(cycles[1]["records"][0], "Page_Faults"), 15);
  EXPECT_EQ(MetricValue(cycles[2]["records"][0], "Page_Faults"), nullptr) << "containers changed";
  EXPECT_TRUE(cycles[3]["records"].empty());
  const auto lines = cycles[3]["log"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return StartsWith(line,
                                              "Unable to retrieve fields from file: {prefix}/proc/meminfo. Reason: ");
                          }),
            2)
      << "one error line per pod";
  EXPECT_EQ(MetricValue(cycles[4]["records"][0], "Page_Faults"), 15) << "against the failed cycle's reading";
  EXPECT_EQ(MetricValue(cycles[5]["records"][0], "Page_Faults"), nullptr) << "a gained metric";
}

// Both container directories list 8:0: each is differenced against its own
// (c1 grows by 30 bytes read, c2 by 1), and both file under one key. Cycle
// 3: a container with device 8:16 joined: nothing. Cycle 4: 8:16 reports
// for the first time, "new_data" "true".
TEST(PodDiskIOGroup, TwoDirectoriesOnOneDevice) {
  Scenario scenario("pod-disk-io", "devices", "pods");
  Probe<System::Groups::PodDiskIOGroup> group(true, "Pod_Disk_IO_Summary");
  const json cycles = scenario.Run(group, &GroupLines);
  scenario.ExpectGolden(cycles, "-resources");
  ASSERT_EQ(cycles.size(), 4u);
  EXPECT_TRUE(cycles[0]["records"].empty());
  const std::string byDisk = "Pod_Disk_IO_By_Disk";
  const std::string summary = "Pod_Disk_IO_Summary";
  ASSERT_EQ(ReportedIn(cycles[1]), (R{{byDisk, "0f3a77b1", 60000},
                                      {byDisk, "0f3a77b1", 60000},
                                      {byDisk, "0f3a77b1", 60000},
                                      {summary, "0f3a77b1", 60000}}));
  const json& records = cycles[1]["records"];
  EXPECT_EQ(PropertyOf(records[1], "Resource"), "8:0");
  EXPECT_EQ(MetricValue(records[1], "Data_Reads"), 30) << "c1 against c1";
  EXPECT_EQ(PropertyOf(records[2], "Resource"), "8:0");
  EXPECT_EQ(MetricValue(records[2], "Data_Reads"), 1) << "c2 against c2";
  EXPECT_EQ(MetricValue(records[3], "Data_Reads"), 31);
  EXPECT_EQ(PropertyNames(records[3]), (Names{"Container_ID", "new_data"}));
  EXPECT_TRUE(cycles[2]["records"].empty());
  ASSERT_EQ(cycles[3]["records"].size(), 5u);
  EXPECT_EQ(PropertyOf(cycles[3]["records"][3], "Resource"), "8:16");
  EXPECT_EQ(MetricValue(cycles[3]["records"][3], "Data_Reads"), 128);
  EXPECT_EQ(PropertyOf(cycles[3]["records"][3], "new_data"), "true");
  EXPECT_EQ(group.Known(), (Names{"0f3a77b1253:0", "0f3a77b18:0", "0f3a77b1summary", "0f3a77b18:16"}));
}

// c1 {8:0=5}, c2 {8:0=10, 8:16=1000}, then c1 {8:0=6, 8:16=4}, c2 {8:0=11,
// 8:16=1001}: 8:16 shows up in c1, listed before c2, which had it already.
// Each directory's device pairs with its own: c2's 8:16 grows by 1 (not
// 1001 - 4 = 997, nor 4 - 1000 modulo 2^64), and c1's new 8:16 waits.
TEST(PodDiskIOGroup, DeviceFirstSeenInAnEarlierDirectory) {
  Scenario scenario("pod-disk-io", "device-order", "pods");
  Probe<System::Groups::PodDiskIOGroup> group(true, "Pod_Disk_IO_Summary");
  const json cycles = scenario.Run(group, &GroupLines);
  scenario.ExpectGolden(cycles);
  ASSERT_EQ(cycles.size(), 2u);
  const json& records = cycles[1]["records"];
  ASSERT_EQ(records.size(), 4u);
  const std::vector<std::pair<std::string, int>> expected = {{"8:0", 1}, {"8:0", 1}, {"8:16", 1}, {"", 7}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(PropertyOf(records[i], "Resource"), expected[i].first) << i;
    EXPECT_EQ(MetricValue(records[i], "Data_Reads"), expected[i].second) << i;
    EXPECT_EQ(PropertyNames(records[i]).back(), "new_data") << "the source directory never reaches a record";
  }
  EXPECT_EQ(MetricValue(records[2], "IO_Reads"), 1);
  EXPECT_EQ(PropertyNames(records[2]), (Names{"Resource", "Container_ID", "new_data"}));
}

TEST(PodDiskIOGroup, SummaryOnly) {
  Scenario scenario("pod-disk-io", "devices", "pods");
  Probe<System::Groups::PodDiskIOGroup> group(false, "Pod_Disk_IO_Summary");
  const json cycles = scenario.Run(group, &GroupLines);
  scenario.ExpectGolden(cycles, "-summary");
  ASSERT_EQ(cycles.size(), 4u);
  EXPECT_EQ(ReportedIn(cycles[1]), (R{{"Pod_Disk_IO_Summary", "0f3a77b1", 60000}}));
  EXPECT_EQ(group.Known(), (Names{"0f3a77b1summary"}));
}

// Cycle 2: one summary for 0f3a77b1 (bridge and bridge port left out); pod
// 5d6e shares its namespace and 9a9a is in the host's, so neither reports.
// Cycle 3: a container joined 0f3a77b1: nothing. Cycle 4: normal again.
TEST(PodNetworkIOGroup, Namespaces) {
  Scenario scenario("pod-network-io", "namespaces", "pods");
  Probe<System::Groups::PodNetworkIOGroup> group(true, "Pod_Network_IO_Summary");
  const json cycles = scenario.Run(group, &GroupLines);
  scenario.ExpectGolden(cycles);
  ASSERT_EQ(cycles.size(), 4u);
  const std::string summary = "Pod_Network_IO_Summary";
  EXPECT_TRUE(cycles[0]["records"].empty());
  ASSERT_EQ(ReportedIn(cycles[1]), (R{{summary, "0f3a77b1", 60000}}));
  const json& record = cycles[1]["records"][0];
  EXPECT_EQ(MetricNames(record), (Names{"Data_In", "Packets_In", "Errors_In", "Drops_In", "Data_Out", "Packets_Out",
                                        "Errors_Out", "Drops_Out", "Collisions_Out"}));
  EXPECT_EQ(MetricValue(record, "Data_In"), 600);
  EXPECT_EQ(PropertyNames(record), (Names{"Container_ID", "new_data"}));
  EXPECT_TRUE(cycles[2]["records"].empty());
  ASSERT_EQ(ReportedIn(cycles[3]), (R{{summary, "0f3a77b1", 60000}}));
  EXPECT_EQ(MetricValue(cycles[3]["records"][0], "Data_In"), 400);
  EXPECT_EQ(group.Known(), (Names{"0f3a77b1summary"}));
}

// During a pod's teardown its container c2 leaves the cpu, memory and blkio
// trees while its pids directory stays, so the pod's container ids (the
// union over the trees) do not change and no restart is seen; the sums fall.
// Cycle 2: no record for the pod (the disk group still differences c1's own
// devices), one debug line naming the pod and the counter. Cycle 3:
// differences against cycle 2's reading.
// The group is built once the scenario's tree is in place, so that what it
// reads at construction (the memory total) comes from the tree.
template <typename Group>
json RunTeardown(bool collectResources, const std::string& groupName, const std::string& suffix) {
  Scenario scenario("pod-teardown", "c2-leaves", "pods");
  Probe<Group> group(collectResources, groupName);
  const json cycles = scenario.Run(group, &GroupLines);
  scenario.ExpectGolden(cycles, suffix);
  EXPECT_EQ(cycles.size(), 3u);
  return cycles;
}

std::vector<std::string> IdsAndResources(const json& cycle) {
  std::vector<std::string> ids;
  for (const auto& record : cycle["records"]) {
    ids.push_back(PropertyOf(record, "Container_ID") + "/" + PropertyOf(record, "Resource"));
  }
  return ids;
}

std::vector<std::string> WentDownLines(const json& cycle) {
  std::vector<std::string> lines;
  for (const auto& line : cycle["log"]) {
    if (line.get<std::string>().find(" - Counter ") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(PodCPUGroup, SumThatWentDownGivesNoRecordOnce) {
  const json cycles = RunTeardown<System::Groups::PodCPUGroup>(true, "Pod_CPU", "-cpu");
  ASSERT_EQ(cycles.size(), 3u);
  EXPECT_EQ(IdsAndResources(cycles[1]), (Names{"5d6e/", "9a9a/", "/"})) << "the other pods, then the count record";
  EXPECT_EQ(WentDownLines(cycles[1]),
            (Names{"Pod_CPU - Counter User went down for pod 0f3a77b1; its reading is the new baseline"}));
  ASSERT_EQ(IdsAndResources(cycles[2]).front(), "0f3a77b1/");
  EXPECT_EQ(MetricValue(cycles[2]["records"][0], "User"), 100) << "110 -> 120 ticks of c1 alone";
}

TEST(PodMemoryGroup, PageFaultSumThatWentDownGivesNoRecordOnce) {
  const json cycles = RunTeardown<System::Groups::PodMemoryGroup>(false, "Pod_Memory", "-memory");
  ASSERT_EQ(cycles.size(), 3u);
  EXPECT_TRUE(cycles[1]["records"].empty());
  EXPECT_EQ(WentDownLines(cycles[1]),
            (Names{"Pod_Memory - Counter Page_Faults went down for pod 0f3a77b1; its reading is the new baseline"}));
  ASSERT_EQ(IdsAndResources(cycles[2]).front(), "0f3a77b1/");
  EXPECT_EQ(MetricValue(cycles[2]["records"][0], "Page_Faults"), 3);
}

TEST(PodDiskIOGroup, SummaryThatWentDownGivesNoRecordOnce) {
  const json cycles = RunTeardown<System::Groups::PodDiskIOGroup>(true, "Pod_Disk_IO_Summary", "-disk");
  ASSERT_EQ(cycles.size(), 3u);
  EXPECT_EQ(IdsAndResources(cycles[1]), (Names{"0f3a77b1/253:0", "0f3a77b1/8:0"})) << "c1's devices, no summary";
  EXPECT_EQ(WentDownLines(cycles[1]), (Names{"Pod_Disk_IO_Summary - Counter Data_Reads went down for pod 0f3a77b1 "
                                             "resource summary; its reading is the new baseline"}));
  ASSERT_EQ(IdsAndResources(cycles[2]), (Names{"0f3a77b1/253:0", "0f3a77b1/8:0", "0f3a77b1/"}));
  EXPECT_EQ(MetricValue(cycles[2]["records"][2], "Data_Reads"), 7);
}

}  // namespace
