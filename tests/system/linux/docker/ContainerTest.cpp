// One container record: its readings, task lists and network namespaces.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "CGroupTree.h"
#include "MetricText.h"
#include "support/LogCapture.h"
#include "system/linux/docker/Container.h"

namespace {

using CGroupTest::Props;
using CGroupTest::PropsOf;
using CGroupTest::Record;
using CGroupTest::RecordsOf;
using CGroupTest::Values;
using CGroupTest::ValuesOf;
using System::Docker::Container;
using System::Docker::MetricData;
using System::Utility::CGroupType;
using TestSupport::LogCapture;

// True when both the value list and the property list of the pair are empty.
bool IsEmpty(const MetricData& data) {
  return std::get<0>(data).empty() && std::get<1>(data).empty();
}

// A container with only a Pids location whose tasks file holds `tasks`.
Container WithTasks(const CGroupTest::Tree& tree, const std::string& id, const std::string& tasks) {
  // The file lies outside the cgroup tree, and the Pids location is its directory. Writing the
  // same id again replaces that file.
  const auto file = tree.temp().Write("tasks/" + id + "/tasks", tasks);
  return Container(id, {CGroupType::Pids, file.parent_path().string()});
}

// Block IO yields one record per device and then a summary that adds them up. For example,
// Data_Reads is 40+100=140, IO_Reads 4+10=14 and IO_Writes 1+1=2.
TEST(Container, BlockIoPerDeviceThenSummary) {
  CGroupTest::Tree tree("host");
  const Container container("aaa111", {CGroupType::IO, tree.cgroup("blkio/docker/aaa111")});
  const Props id = {{"Container_ID", "aaa111"}};
  const std::vector<Record> perDevice = {
      {{{"Data_Reads", 40}, {"Data_Writes", 2}, {"IO_Reads", 4}, {"IO_Writes", 1}},
       {{"Resource", "253:0"}, {"Container_ID", "aaa111"}}},
      {{{"Data_Reads", 100}, {"Data_Writes", 5}, {"IO_Reads", 10}, {"IO_Writes", 1}},
       {{"Resource", "8:0"}, {"Container_ID", "aaa111"}}},
      {{{"Data_Reads", 140}, {"Data_Writes", 7}, {"IO_Reads", 14}, {"IO_Writes", 2}},
       {{"Resource", "summary"}, {"Container_ID", "aaa111"}}},
  };
  // Devices are ordered as text, and "253:0" sorts before "8:0" because '2' precedes '8'.
  EXPECT_EQ(RecordsOf(container.GetIOData(true)), perDevice) << "device text order: 253:0 before 8:0";
  // With false only the summary record is returned.
  EXPECT_EQ(RecordsOf(container.GetIOData(false)), std::vector<Record>{perDevice.back()});

  // The IO location points at a directory with no blkio files.
  const Container empty("e", {CGroupType::IO, tree.cgroup("MEMORY/docker/aaa111")});
  EXPECT_TRUE(empty.GetIOData(true).empty()) << "no blkio files: not even a summary";
}

TEST(Container, CpuAndMemoryCarryTheContainerId) {
  CGroupTest::Tree tree("host");
  // One record can hold locations for several controllers, added after construction.
  Container container("aaa111", {CGroupType::CPU, tree.cgroup("cpu,cpuacct/docker/aaa111")});
  container.AddLocation(CGroupType::Memory, tree.cgroup("MEMORY/docker/aaa111"));
  // Both readings carry just the Container_ID property. CPU gives six values, and the first memory
  // value is Cache.
  const auto [cpu, cpuProps] = container.GetCPUData();
  EXPECT_EQ(ValuesOf(cpu).size(), 6u);
  EXPECT_EQ(PropsOf(cpuProps), (Props{{"Container_ID", "aaa111"}}));
  const auto [memory, memoryProps] = container.GetMemoryData();
  EXPECT_EQ(ValuesOf(memory).front(), (std::pair<std::string, std::uint64_t>{"Cache", 4096}));
  EXPECT_EQ(PropsOf(memoryProps), (Props{{"Container_ID", "aaa111"}}));
}

// Each reading whose controller location is absent logs one debug line and returns empty. Network
// data and the PID set both report "Pid", and the task list reports "PIDs", in call order.
TEST(Container, MissingLocationsLogAndReadNothing) {
  CGroupTest::Tree tree("host");
  const Container container("c1", {CGroupType::Memory, tree.cgroup("MEMORY/docker/aaa111")});
  LogCapture capture(Common::Logging::debug);
  EXPECT_TRUE(IsEmpty(container.GetCPUData()));
  EXPECT_TRUE(container.GetIOData(true).empty());
  EXPECT_TRUE(container.GetNetworkData().empty());
  EXPECT_TRUE(container.GetContainerPIDs().empty());
  EXPECT_TRUE(container.GetContainerTasks().empty());
  const Container cpuOnly("c2", {CGroupType::CPU, tree.cgroup("cpu,cpuacct/docker/aaa111")});
  EXPECT_TRUE(IsEmpty(cpuOnly.GetMemoryData()));
  EXPECT_EQ(
      capture.Texts(Common::Logging::debug),
      (std::vector<std::string>{
          "CPU cgroup data is not available for container: c1", "IO cgroup data is not available for container: c1",
          "Pid cgroup data is not available for container: c1", "Pid cgroup data is not available for container: c1",
          "PIDs cgroup data is not available for container: c1",
          "Memory cgroup data is not available for container: c2"}));
}

// The task text is split on line feeds without trimming or dropping empty pieces. PIDs parse as
// 64-bit unsigned numbers with surrounding blanks allowed; each line that fails is logged once and
// skipped. 99999999999999999999 exceeds 18446744073709551615.
TEST(Container, TaskLists) {
  CGroupTest::Tree tree("host");
  struct Case {
    const char* reason;
    std::string text;
    std::vector<std::string> tasks;
    std::set<std::uint64_t> pids;
    std::size_t parseFailures;
  };
  const std::vector<Case> cases = {
      {"a final newline gives a last empty text", "12\n13\n", {"12", "13", ""}, {12, 13}, 0},
      {"a bad line is logged and left out", "12\nx1\n13", {"12", "x1", "13"}, {12, 13}, 1},
      {"too large for 64 bits", "99999999999999999999\n7\n", {"99999999999999999999", "7", ""}, {7}, 1},
      {"an empty file gives one empty text", "", {""}, {}, 0},
      {"blanks are kept in the texts", " 5 \n", {" 5 ", ""}, {5}, 0},
  };
  for (const auto& c : cases) {
    const Container container = WithTasks(tree, "t", c.text);
    LogCapture capture(Common::Logging::debug);
    EXPECT_EQ(container.GetContainerTasks(), c.tasks) << c.reason;
    EXPECT_EQ(container.GetContainerPIDs(), c.pids) << c.reason;
    EXPECT_EQ(capture.Count(Common::Logging::debug, "Could not parse the PID for container: t"), c.parseFailures)
        << c.reason;
  }
  const Container missing("m", {CGroupType::Pids, tree.cgroup("pids/none")});
  // A tasks file that cannot be read is treated as empty text, giving one empty entry.
  EXPECT_EQ(missing.GetContainerTasks(), std::vector<std::string>{""}) << "unreadable file reads as empty text";
}

TEST(Container, EachNetworkNamespaceCountsOncePerCycle) {
  CGroupTest::Tree tree("host");
  // proc/100 and proc/300 are two namespaces; proc/101 links to 100's file,
  // proc/200 to the host's (process 1).
  const Container a = WithTasks(tree, "A", "100\n300\n");
  const Container b = WithTasks(tree, "B", "101\n");
  const Container c = WithTasks(tree, "C", "200\n999\n");
  const std::vector<Record> sum = {{{{"Data_In", 5700},
                                     {"Packets_In", 57},
                                     {"Errors_In", 1},
                                     {"Drops_In", 3},
                                     {"Data_Out", 6800},
                                     {"Packets_Out", 68},
                                     {"Errors_Out", 3},
                                     {"Drops_Out", 4},
                                     {"Collisions_Out", 6}},
                                    {{"Resource", "summary"}, {"Container_ID", "A"}}}};

  // Network namespaces already counted stay remembered across containers until this reset starts a
  // new cycle.
  System::Docker::CleanupINodes();
  EXPECT_EQ(RecordsOf(a.GetNetworkData()), sum) << "both namespaces of A, loopback left out";
  // B's only task shares A's namespace, so B adds nothing.
  EXPECT_TRUE(b.GetNetworkData().empty()) << "A's namespace was counted";
  EXPECT_TRUE(c.GetNetworkData().empty()) << "the host's namespace and a vanished task";

  // Without a reset both of A's namespaces count as seen.
  EXPECT_TRUE(a.GetNetworkData().empty()) << "without a new cycle nothing is counted again";
  System::Docker::CleanupINodes();
  EXPECT_EQ(RecordsOf(a.GetNetworkData()), sum);
}

// A row counts when its name ends in a colon and is followed by sixteen space-separated counters.
// totals[0] is the first counter summed over all counted rows, so two rows of 1 give 2.
TEST(Container, NetDevRows) {
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  const std::string counters = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  struct Case {
    const char* reason;
    std::string text;
    bool found;
    std::uint64_t first;
  };
  const std::vector<Case> cases = {
      {"one interface", header + "eth0:" + counters, true, 1},
      {"two interfaces add up", header + "eth0:" + counters + "eth1:" + counters, true, 2},
      {"lo:, LO: and xlo: are loopback", header + "lo:" + counters + "LO:" + counters + "xlo:" + counters, false, 0},
      {"sixteen fields: counter glued to the name", header + "eth0:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", false, 0},
      {"a row without colon", "eth0" + counters, false, 0},
      {"headers only", header, false, 0},
      {"a tab is no separator", "eth0:\t1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", false, 0},
  };
  for (const auto& c : cases) {
    System::Docker::NetDevTotals totals{};
    EXPECT_EQ(System::Docker::AddNetDevText(c.text, totals), c.found) << c.reason;
    EXPECT_EQ(totals[0], c.first) << c.reason;
  }
  System::Docker::NetDevTotals totals{};
  // A counter that is not a number throws instead of being skipped.
  EXPECT_THROW(System::Docker::AddNetDevText("eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x\n", totals),
               std::invalid_argument);
}

// Locations are keyed by controller, so the second CPU path replaces /c/old, and the log lists
// them in controller order rather than the order they were added.
TEST(Container, LogListsTheLocationsInControllerOrder) {
  Container container("abc", {CGroupType::Pids, "/p/abc"});
  container.AddLocation(CGroupType::CPU, "/c/old");
  container.AddLocation(CGroupType::CPU, "/c/abc");
  container.AddLocation(CGroupType::IO, "/i/abc");
  {
    // A capture at debug drops lines logged at fine.
    LogCapture capture(Common::Logging::debug);
    container.log(Common::Logging::fine);
    EXPECT_TRUE(capture.AllTexts().empty()) << "below the threshold";
  }
  LogCapture capture(Common::Logging::fine);
  container.log(Common::Logging::fine);
  EXPECT_EQ(capture.Texts(Common::Logging::fine),
            (std::vector<std::string>{"Container cgroup ID: abc", "  CPU: /c/abc", "  IO: /i/abc", "  Pids: /p/abc"}));
}

}  // namespace
