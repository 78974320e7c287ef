// The container memory, disk I/O and network I/O groups over fixture cycles
// (see CGroupScenario.h), each scenario compared whole with its golden file;
// the assertions below name what each golden file is there to show.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "CGroupScenario.h"
#include "system/linux/groups/CGroupInstances.h"
#include "system/linux/groups/DockerDiskIOGroup.h"
#include "system/linux/groups/DockerMemoryGroup.h"
#include "system/linux/groups/DockerNetworkIOGroup.h"

namespace {

using namespace CGroupScenario;
using Common::Logging::SeverityLevels;
using R = std::vector<Reported>;
using Names = std::vector<std::string>;

// The memory group's own lines and those of its reading.
bool MemoryLines(SeverityLevels, const std::string& text) {
  return StartsWith(text, "Memory cgroup data is not available") || StartsWith(text, "Skipping container ") ||
         StartsWith(text, "Unable to retrieve fields from file: ") || StartsWith(text, "Unable to read meminfo");
}

bool SkipLines(SeverityLevels, const std::string& text) {
  return StartsWith(text, "Skipping container ");
}

const Names MEMORY_READ = {"Cache", "RSS", "RSS_Huge", "Writeback", "Unevictable", "Usage", "Max_Usage"};

Names Concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Cycle 1: a record from the first reading on, without the page faults,
// "Total" last (8000000 kB × 1024), interval 0, "new_data" "true". Cycle 2:
// aaa111 led by the two differences, the rest as read; ccc333 lost its
// "Writeback" line, so no differences. Cycle 3: aaa111 restarted (all tasks
// new), no differences; ccc333 differences against cycle 2's reading. A
// container without a memory directory never reports; one whose usage file
// is missing is skipped alone.
TEST(DockerMemoryGroup, Cycles) {
  Scenario scenario("docker-memory", "cycles");
  Probe<System::Groups::DockerMemoryGroup> group(false, "Docker_Memory");
  const json cycles = scenario.Run(group, &MemoryLines);
  scenario.ExpectGolden(cycles);
  ASSERT_EQ(cycles.size(), 3u);

  EXPECT_EQ(ReportedIn(cycles[0]), (R{{"Docker_Memory", "aaa111", 0}, {"Docker_Memory", "ccc333", 0}}));
  const json& first = cycles[0]["records"][0];
  const Names pageFaults = {"Page_Faults", "Major_Page_Faults"};
  EXPECT_EQ(MetricNames(first), Concat(MEMORY_READ, {"Total"}));
  EXPECT_EQ(MetricValue(first, "Total"), 8192000000ull);
  EXPECT_EQ(PropertyNames(first), (Names{"Container_ID", "new_data"}));
  EXPECT_EQ(PropertyOf(first, "new_data"), "true");

  const json& second = cycles[1]["records"][0];
  EXPECT_EQ(MetricNames(second), Concat(Concat(pageFaults, MEMORY_READ), {"Total"}));
  EXPECT_EQ(MetricValue(second, "Page_Faults"), 50);
  EXPECT_EQ(MetricValue(second, "Major_Page_Faults"), 2);
  EXPECT_EQ(MetricValue(second, "RSS"), 9000) << "read, not differenced";
  EXPECT_EQ(MetricValue(cycles[1]["records"][1], "Page_Faults"), nullptr) << "a lost metric: no differences";

  EXPECT_EQ(MetricValue(cycles[2]["records"][0], "Page_Faults"), nullptr) << "a restart: no differences";
  EXPECT_EQ(MetricValue(cycles[2]["records"][1], "Page_Faults"), 20);
}

// Cycle 2: aaa111 has no memory directory (no record, nothing stored) and the
// meminfo has no "MemTotal": the error line for ccc333 and no record, after
// its baseline was replaced. Cycle 3: ccc333 differences against cycle 2's
// reading; aaa111 against cycle 1's, and its interval spans both cycles.
TEST(DockerMemoryGroup, GapAndMissingMemTotal) {
  Scenario scenario("docker-memory", "gap-memtotal");
  Probe<System::Groups::DockerMemoryGroup> group(false, "Docker_Memory");
  const json cycles = scenario.Run(group, &MemoryLines);
  scenario.ExpectGolden(cycles);
  ASSERT_EQ(cycles.size(), 3u);
  EXPECT_TRUE(cycles[1]["records"].empty());
  const std::string expectedLine = "Unable to retrieve fields from file: {prefix}/proc/meminfo. Reason: ";
  const auto lines = cycles[1]["log"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) { return StartsWith(line, expectedLine.c_str()); }),
            1);
  EXPECT_EQ(ReportedIn(cycles[2]), (R{{"Docker_Memory", "aaa111", 120000}, {"Docker_Memory", "ccc333", 60000}}));
  EXPECT_EQ(MetricValue(cycles[2]["records"][0], "Page_Faults"), 60);
  EXPECT_EQ(MetricValue(cycles[2]["records"][1], "Page_Faults"), 20);
}

// Cycle 1: nothing. Cycle 2: per-device records and the summary; ccc333's
// new device 8:16 waits. Cycle 3: aaa111's 253:0 is gone without a trace;
// ccc333's 8:16 reports for the first time ("new_data" "true") without
// metrics, since it gained its byte counts. Cycle 4: aaa111 restarted, no
// record; ccc333 as usual, 8:16 with metrics again.
TEST(DockerDiskIOGroup, DevicesWithResources) {
  Scenario scenario("docker-disk-io", "devices");
  Probe<System::Groups::DockerDiskIOGroup> group(true, "Docker_Disk_IO");
  const json cycles = scenario.Run(group, &SkipLines);
  scenario.ExpectGolden(cycles, "-resources");
  ASSERT_EQ(cycles.size(), 4u);
  EXPECT_TRUE(cycles[0]["records"].empty());
  const std::string byDisk = "Docker_Disk_IO_By_Disk";
  const std::string summary = "Docker_Disk_IO_Summary";
  EXPECT_EQ(ReportedIn(cycles[1]), (R{{byDisk, "aaa111", 60000},
                                      {byDisk, "aaa111", 60000},
                                      {summary, "aaa111", 60000},
                                      {byDisk, "ccc333", 60000},
                                      {byDisk, "ccc333", 60000},
                                      {summary, "ccc333", 60000}}));
  const json& device = cycles[1]["records"][1];
  EXPECT_EQ(PropertyNames(device), (Names{"Resource", "Container_ID", "new_data"}));
  EXPECT_EQ(PropertyOf(device, "Resource"), "8:0");
  EXPECT_EQ(MetricNames(device), (Names{"Data_Reads", "Data_Writes", "IO_Reads", "IO_Writes"}));
  EXPECT_EQ(MetricValue(device, "Data_Reads"), 50);
  EXPECT_EQ(PropertyNames(cycles[1]["records"][2]), (Names{"Container_ID", "new_data"}));

  EXPECT_EQ(ReportedIn(cycles[2]), (R{{byDisk, "aaa111", 60000},
                                      {summary, "aaa111", 60000},
                                      {byDisk, "ccc333", 60000},
                                      {byDisk, "ccc333", 60000},
                                      {byDisk, "ccc333", 60000},
                                      {summary, "ccc333", 60000}}));
  const json& gained = cycles[2]["records"][4];
  EXPECT_EQ(PropertyOf(gained, "Resource"), "8:16");
  EXPECT_TRUE(gained["metrics"].empty()) << "a gained metric: the record without metrics";
  EXPECT_EQ(PropertyOf(gained, "new_data"), "true");
  EXPECT_EQ(PropertyOf(cycles[2]["records"][0], "new_data"), "false");

  EXPECT_EQ(
      ReportedIn(cycles[3]),
      (R{{byDisk, "ccc333", 60000}, {byDisk, "ccc333", 60000}, {byDisk, "ccc333", 60000}, {summary, "ccc333", 60000}}));
  EXPECT_EQ(MetricNames(cycles[3]["records"][2]), (Names{"Data_Reads", "Data_Writes", "IO_Reads", "IO_Writes"}));

  EXPECT_EQ(group.Known(), (Names{"aaa111253:0", "aaa1118:0", "aaa111summary", "ccc333253:0", "ccc3338:0",
                                  "ccc333summary", "ccc3338:16"}));
}

// The same cycles with the resource flag clear: the summaries alone.
TEST(DockerDiskIOGroup, DevicesSummaryOnly) {
  Scenario scenario("docker-disk-io", "devices");
  Probe<System::Groups::DockerDiskIOGroup> group(false, "Docker_Disk_IO");
  const json cycles = scenario.Run(group, &SkipLines);
  scenario.ExpectGolden(cycles, "-summary");
  ASSERT_EQ(cycles.size(), 4u);
  const std::string summary = "Docker_Disk_IO_Summary";
  EXPECT_EQ(ReportedIn(cycles[1]), (R{{summary, "aaa111", 60000}, {summary, "ccc333", 60000}}));
  EXPECT_EQ(MetricValue(cycles[1]["records"][0], "Data_Reads"), 50);
  EXPECT_EQ(ReportedIn(cycles[3]), (R{{summary, "ccc333", 60000}}));
  EXPECT_EQ(group.Known(), (Names{"aaa111summary", "ccc333summary"}));
}

// aaa111's tasks reach namespaces 100 and 300; abc's task 101 and sss222's
// task share 100, abc's task 200 and nnn000's are in the host's namespace.
// Cycle 1: nothing. Cycle 2: one summary for aaa111 with the nine
// differences over both namespaces, only "Container_ID" and "new_data".
// Cycle 3: aaa111 restarted into namespace 300 alone, so nothing, and
// namespace 100 falls to abc, the first in order (its first reading).
// Cycle 4: both report; sss222 and nnn000 never do.
TEST(DockerNetworkIOGroup, Namespaces) {
  Scenario scenario("docker-network-io", "namespaces");
  Probe<System::Groups::DockerNetworkIOGroup> group(true, "Docker_Network_IO");
  const json cycles = scenario.Run(group, &SkipLines);
  scenario.ExpectGolden(cycles);
  ASSERT_EQ(cycles.size(), 4u);
  const std::string summary = "Docker_Network_IO_Summary";
  EXPECT_TRUE(cycles[0]["records"].empty());
  ASSERT_EQ(ReportedIn(cycles[1]), (R{{summary, "aaa111", 60000}}));
  const json& record = cycles[1]["records"][0];
  EXPECT_EQ(MetricNames(record), (Names{"Data_In", "Packets_In", "Errors_In", "Drops_In", "Data_Out", "Packets_Out",
                                        "Errors_Out", "Drops_Out", "Collisions_Out"}));
  EXPECT_EQ(MetricValue(record, "Data_In"), 800) << "500 in namespace 100, 300 in namespace 300";
  EXPECT_EQ(MetricValue(record, "Collisions_Out"), 1);
  EXPECT_EQ(PropertyNames(record), (Names{"Container_ID", "new_data"}));
  EXPECT_TRUE(cycles[2]["records"].empty());
  EXPECT_EQ(ReportedIn(cycles[3]), (R{{summary, "aaa111", 60000}, {summary, "abc", 60000}}));
  EXPECT_EQ(MetricValue(cycles[3]["records"][0], "Data_In"), 1000) << "namespace 300 since the restart";
  EXPECT_EQ(MetricValue(cycles[3]["records"][1], "Data_In"), 500) << "namespace 100 since cycle 3";
  EXPECT_EQ(group.Known(), (Names{"aaa111summary", "abcsummary"}));
}

// Instance pairing of the multi-instance groups, as a table: instances pair
// by "Resource" and source directory, the n-th stored instance of a pair of
// values with the n-th current one. A pair whose counter went down names it.
TEST(CGroupInstances, PairsTheNthInstanceOfAResource) {
  using System::Groups::CGroupInstances::Instance;
  using System::Groups::CGroupInstances::Match;
  const auto instance = [](const std::string& resource, std::uint64_t value, const std::string& source = "") {
    Instance made{{Common::Metrics::Metric("Data_Reads", value)}, {Common::Metrics::Property("Resource", resource)}};
    if (!source.empty()) {
      std::get<1>(made).emplace_back(System::Groups::CGroupInstances::SOURCE_PROPERTY, source);
    }
    return made;
  };
  // (resource, difference) of each pair, in order.
  using Pairs = std::vector<std::pair<std::string, std::vector<std::uint64_t>>>;
  struct Case {
    const char* why;
    std::vector<Instance> previous;
    std::vector<Instance> current;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {"one device per value: first with first",
       {instance("8:0", 1), instance("summary", 1)},
       {instance("summary", 4), instance("8:0", 3)},
       {{"8:0", {2}}, {"summary", {3}}}},
      {"two directories on 8:0: each against its own",
       {instance("8:0", 100), instance("8:0", 7), instance("summary", 107)},
       {instance("8:0", 130), instance("8:0", 8), instance("summary", 138)},
       {{"8:0", {30}}, {"8:0", {1}}, {"summary", {31}}}},
      {"a directory gone: the second stored instance has no partner",
       {instance("8:0", 100), instance("8:0", 7)},
       {instance("8:0", 130)},
       {{"8:0", {30}}}},
      {"a new device waits a cycle; a vanished one gives nothing",
       {instance("253:0", 5), instance("summary", 5)},
       {instance("8:16", 9), instance("summary", 14)},
       {{"summary", {9}}}},
      {"a device first seen in a directory listed before one that had it: each against its own",
       {instance("8:0", 5, "c1"), instance("8:0", 10, "c2"), instance("8:16", 1000, "c2")},
       {instance("8:0", 6, "c1"), instance("8:16", 4, "c1"), instance("8:0", 11, "c2"), instance("8:16", 1001, "c2")},
       {{"8:0", {1}}, {"8:0", {1}}, {"8:16", {1}}}},
      {"a counter that went down is named, its difference still taken",
       {instance("summary", 20)},
       {instance("summary", 12)},
       {{"summary down Data_Reads", {18446744073709551608ULL}}}},
  };
  for (const auto& c : cases) {
    Pairs actual;
    for (const auto& pair : Match(c.previous, c.current, &System::Groups::DockerCGroup::ComputeDiffs)) {
      std::vector<std::uint64_t> diffs;
      for (const auto& metric : pair.diffs) {
        diffs.push_back(metric.GetValue<std::uint64_t>());
      }
      actual.emplace_back(pair.properties.front().GetValue() + (pair.wentDown.empty() ? "" : " down " + pair.wentDown),
                          diffs);
    }
    EXPECT_EQ(actual, c.expected) << c.why;
  }
}

}  // namespace
