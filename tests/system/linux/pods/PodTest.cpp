// One pod record: its id, container ids, summed readings and network namespaces.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "system/linux/docker/CGroupTree.h"
#include "system/linux/docker/MetricText.h"
#include "system/linux/pods/Pod.h"

namespace {

using CGroupTest::Props;
using CGroupTest::PropsOf;
using CGroupTest::Record;
using CGroupTest::RecordOf;
using CGroupTest::RecordsOf;
using CGroupTest::Values;
using CGroupTest::ValuesOf;
using Common::Metrics::Metric;
using System::Pod::MetricData;
using System::Pod::Pod;
using System::Utility::CGroupType;
using TestSupport::LogCapture;

// Turns name and number pairs into Metric objects in the same order, so the rows below can be
// written as plain Values, handed to Sum, and compared after ValuesOf turns the result back.
std::vector<Metric> MetricsOf(const Values& values) {
  std::vector<Metric> metrics;
  for (const auto& [name, value] : values) {
    metrics.emplace_back(name, value);
  }
  return metrics;
}

// This is the pod's directory below each controller's mount. FixturePod takes its last component,
// "pod0f3a-77b1", as the cgroup pod ID, which the tests expect to sanitize to "0f3a77b1".
const std::string POD = "kubepods/burstable/pod0f3a-77b1";

// The pod of the fixture with both container directories under the given
// controllers.
Pod FixturePod(const CGroupTest::Tree& tree, const std::vector<std::pair<CGroupType, std::string>>& controllers,
               const std::string& pod = POD, const std::vector<std::string>& containers = {"c1", "c2"}) {
  // The first controller constructs the Pod with its directories, and each later one is added
  // through AddLocation. The controllers list must not be empty, since the return dereferences the
  // optional.
  std::optional<Pod> record;
  for (const auto& [type, mount] : controllers) {
    std::vector<std::string> paths;
    for (const auto& container : containers) {
      // Each container directory sits at mount/pod/container and is resolved through the tree. The
      // pod gets one directory per container under every controller given, in the order of the
      // containers list.
      paths.push_back(tree.cgroup(mount + "/" + pod + "/" + container));
    }
    if (!record) {
      // Only the last path component is the pod's ID: "kubepods/burstable/pod0f3a-77b1" gives
      // "pod0f3a-77b1", and "kubepods/pod5d6e" gives "pod5d6e".
      record.emplace(std::filesystem::path(pod).filename().string(), std::make_pair(type, paths));
    } else {
      record->AddLocation(type, paths);
    }
  }
  return *record;
}

// Each row pairs a kubelet directory name with the sanitized ID that PodID derives from it. A
// quality-of-service directory with no pod in it yields an empty ID, and "libpod-c1.scope" keeps
// its leading word, giving "libpodc1".
TEST(Pod, IdsFollowTheKubeletNamingOfEitherDriver) {
  const struct {
    const char* directory;
    const char* id;
    const char* why;
  } rows[] = {
      {"pod0f3a-77b1", "0f3a77b1", "cgroupfs driver: pod<uid>"},
      {"kubepods-burstable-pod0f3a_77b1.slice", "0f3a77b1", "systemd driver: root, class and pod go in turn"},
      {"kubepods-pod0f3a_77b1.slice", "0f3a77b1", "systemd driver, guaranteed class"},
      {"kubepods-besteffort.slice", "", "an empty quality-of-service directory"},
      {"libpod-c1.scope", "libpodc1", "only leading words are removed"},
  };
  for (const auto& row : rows) {
    // The row's reason is printed with any failure, since one table holds every naming case.
    EXPECT_EQ(Pod::PodID(row.directory), row.id) << row.why;
  }
  // The capture starts before the constructor so it sees exactly the two debug lines the
  // constructor writes: the raw cgroup pod ID, then the sanitized one. A location with no
  // directories is enough to construct a Pod.
  LogCapture capture(Common::Logging::debug);
  const Pod pod("kubepods-burstable-pod0f3a_77b1.slice", {CGroupType::CPU, {}});
  EXPECT_EQ(pod.GetSanitizedPodID(), "0f3a77b1");
  EXPECT_EQ(capture.Texts(Common::Logging::debug),
            (std::vector<std::string>{"Pod created, cgroup pod ID: kubepods-burstable-pod0f3a_77b1.slice",
                                      "Sanitized pod ID: 0f3a77b1"}));
}

TEST(Pod, AContainerUnderFourControllersIsOneContainer) {
  const std::string dir = "/cg/x/pod1/docker-abc.scope";
  Pod pod("pod1", {CGroupType::CPU, {"/cg/cpu" + dir}});
  pod.AddLocation(CGroupType::Memory, {"/cg/memory" + dir});
  pod.AddLocation(CGroupType::IO, {"/cg/blkio" + dir});
  pod.AddLocation(CGroupType::Pids, {"/cg/pids" + dir});
  // This snapshot is taken with one location per controller, so the check below can show that
  // re-adding a known directory under a known controller leaves the map unchanged.
  const auto locations = pod.GetLocations();
  // A repeated call changes nothing.
  pod.AddLocation(CGroupType::Pids, {"/cg/pids" + dir});
  EXPECT_EQ(pod.GetLocations(), locations);
  EXPECT_EQ(pod.GetLocations().at(CGroupType::Pids), std::vector<std::string>{"/cg/pids" + dir});

  LogCapture capture(Common::Logging::debug);
  // The same docker-abc.scope directory sits under all four controllers, yet the IDs form a set
  // holding "abc" once, logged once. The log names the pod by its sanitized ID, "1" for "pod1".
  EXPECT_EQ(pod.GetPodContainerIDs(), std::set<std::string>{"abc"});
  EXPECT_EQ(capture.Texts(Common::Logging::debug), std::vector<std::string>{"Found container ID abc for pod 1"});

  // A new directory under a known controller is appended; its id once.
  pod.AddLocation(CGroupType::CPU, {"/cg/cpu/x/pod1/crio-def.scope", "/cg/cpu" + dir});
  // The known directory stays first and the new one follows it, while the duplicate in the call is
  // dropped. The crio-def.scope directory then adds "def" beside "abc".
  EXPECT_EQ(pod.GetLocations().at(CGroupType::CPU),
            (std::vector<std::string>{"/cg/cpu" + dir, "/cg/cpu/x/pod1/crio-def.scope"}));
  EXPECT_EQ(pod.GetPodContainerIDs(), (std::set<std::string>{"abc", "def"}));
}

TEST(Pod, SumAddsByNameAndKeepsTheFirstDelta) {
  const Values full1 = {{"Throttling", 1}, {"Throttling_Time", 2}, {"User", 10},
                        {"System", 5},     {"Busy", 15},           {"Delta", 1000}};
  const Values full2 = {{"Throttling", 0}, {"Throttling_Time", 0}, {"User", 4}, {"System", 1},
                        {"Busy", 5},       {"Delta", 1001}};
  // cpu.stat and cpuacct.stat missing: only "Busy" 0 and the host total.
  const Values bare = {{"Busy", 0}, {"Delta", 999}};
  // Each row sums first and second. In the first row User is 10 + 4 = 14, System 5 + 1 = 6 and
  // Busy 15 + 5 = 20, while Delta stays 1000 from the first list instead of becoming 2001. Names
  // found only in the second list are appended after the first list's names.
  const struct {
    Values first, second, sum;
    const char* why;
  } rows[] = {
      {full1,
       full2,
       {{"Throttling", 1}, {"Throttling_Time", 2}, {"User", 14}, {"System", 6}, {"Busy", 20}, {"Delta", 1000}},
       "pairwise by position, Delta is not added"},
      {full2,
       full1,
       {{"Throttling", 1}, {"Throttling_Time", 2}, {"User", 14}, {"System", 6}, {"Busy", 20}, {"Delta", 1001}},
       "the other order keeps the other Delta"},
      {full1, bare, full1, "a directory without stat files adds nothing"},
      {bare,
       full1,
       {{"Busy", 15}, {"Delta", 999}, {"Throttling", 1}, {"Throttling_Time", 2}, {"User", 10}, {"System", 5}},
       "names only in the second list follow in its order"},
      {{{"A", 18446744073709551615ull}}, {{"A", 2}}, {{"A", 1}}, "addition wraps modulo 2^64"},
  };
  // One table holds all cases, so each failure prints the row's reason.
  for (const auto& row : rows) {
    EXPECT_EQ(ValuesOf(System::Pod::Sum(MetricsOf(row.first), MetricsOf(row.second))), row.sum) << row.why;
  }
  // Metric values are a variant. A text value where Sum expects a number makes it throw
  // std::bad_variant_access rather than skip the name.
  std::vector<Metric> text = {Metric("A", std::string("x"))};
  EXPECT_THROW(System::Pod::Sum(MetricsOf({{"A", 1}}), text), std::bad_variant_access);
}

TEST(Pod, CPUAndMemoryAreSummedOverTheContainerDirectories) {
  CGroupTest::Tree tree("pods");
  // The expected numbers are tick sums times 10: 140 user ticks give 1400, 60 system ticks give
  // 600, their 200 together give Busy 2000, and the host's 100 ticks give Delta 1000. Throttling
  // counts 1 and 2 are summed unscaled, and Container_ID carries the sanitized pod ID.
  const Pod pod = FixturePod(tree, {{CGroupType::CPU, "cpu,cpuacct"}, {CGroupType::Memory, "memory"}});
  // c1: 1, 2, 100 and 50 ticks; c2: 0, 0, 40 and 10 ticks; host 100 ticks (100 Hz).
  EXPECT_EQ(
      RecordOf(pod.GetCPUData()),
      (Record{
          {{"Throttling", 1}, {"Throttling_Time", 2}, {"User", 1400}, {"System", 600}, {"Busy", 2000}, {"Delta", 1000}},
          {{"Container_ID", "0f3a77b1"}}}));
  // Memory is summed over the same two directories and carries the same pod property.
  EXPECT_EQ(RecordOf(pod.GetMemoryData()),
            (Record{{{"Cache", 5120}, {"RSS", 10240}, {"Page_Faults", 20}, {"Usage", 25000}, {"Max_Usage", 36000}},
                    {{"Container_ID", "0f3a77b1"}}}));
}

TEST(Pod, MissingLocationsGiveEmptyReadings) {
  CGroupTest::Tree tree("pods");
  // With only a pids location, the CPU, memory and IO readings each find no location. Each gives
  // an empty result and logs one debug line naming the pod by its cgroup ID, in the order the
  // readings are asked for.
  const Pod noCPU = FixturePod(tree, {{CGroupType::Pids, "pids"}});
  LogCapture capture(Common::Logging::debug);
  EXPECT_EQ(RecordOf(noCPU.GetCPUData()), Record{});
  EXPECT_EQ(RecordOf(noCPU.GetMemoryData()), Record{});
  EXPECT_TRUE(noCPU.GetIOData(true).empty());
  const std::vector<std::string> expected = {"CPU cgroup data is not available for pod: pod0f3a-77b1",
                                             "Memory cgroup data is not available for pod: pod0f3a-77b1",
                                             "IO cgroup data is not available for pod: pod0f3a-77b1"};
  EXPECT_EQ(capture.Texts(Common::Logging::debug), expected);

  // Locations without directories (a pod directory without subdirectories).
  const Pod bare("pod7c8d", {CGroupType::CPU, {}});
  // withIO starts from bare and gains an IO location that lists no directories.
  Pod withIO = bare;
  withIO.AddLocation(CGroupType::IO, {});
  // The capture is cleared so only the calls below count. With a location present, even an empty
  // one, no reading logs, and the CPU record still carries Container_ID "7c8d" from "pod7c8d".
  capture.Clear();
  EXPECT_EQ(RecordOf(bare.GetCPUData()), (Record{{}, {{"Container_ID", "7c8d"}}}));
  EXPECT_TRUE(withIO.GetIOData(true).empty());
  EXPECT_TRUE(capture.Texts(Common::Logging::debug).empty());

  // With no pids location there are no process IDs and the network reading is empty. Contains is
  // used because other debug lines come with the pids message.
  const Pod noPids = FixturePod(tree, {{CGroupType::CPU, "cpu,cpuacct"}});
  EXPECT_TRUE(noPids.getPIDs().empty());
  EXPECT_TRUE(noPids.GetNetworkData().empty());
  EXPECT_TRUE(capture.Contains(Common::Logging::debug, "Pid cgroup data is not available for pod: pod0f3a-77b1"));
}

TEST(Pod, BlockIOPerDirectoryAndDeviceThenTheSummary) {
  CGroupTest::Tree tree("pods");
  // Only a blkio location is given, holding the fixture's c1 and c2 directories.
  const Pod pod = FixturePod(tree, {{CGroupType::IO, "blkio"}});
  const Props p253 = {{"Resource", "253:0"}, {"Container_ID", "0f3a77b1"}};
  const Props p8 = {{"Resource", "8:0"}, {"Container_ID", "0f3a77b1"}};
  // The summary adds every instance above: Data_Reads 40 + 100 + 7 = 147, Data_Writes 2 + 5 + 3 =
  // 10, IO_Reads 4 + 10 + 2 = 16 and IO_Writes 1 + 1 + 1 = 3.
  const Record summary{{{"Data_Reads", 147}, {"Data_Writes", 10}, {"IO_Reads", 16}, {"IO_Writes", 3}},
                       {{"Resource", "summary"}, {"Container_ID", "0f3a77b1"}}};
  // Two directories on 8:0 give two instances: they are not merged.
  EXPECT_EQ(RecordsOf(pod.GetIOData(true)),
            (std::vector<Record>{{{{"Data_Reads", 40}, {"Data_Writes", 2}, {"IO_Reads", 4}, {"IO_Writes", 1}}, p253},
                                 {{{"Data_Reads", 100}, {"Data_Writes", 5}, {"IO_Reads", 10}, {"IO_Writes", 1}}, p8},
                                 {{{"Data_Reads", 7}, {"Data_Writes", 3}, {"IO_Reads", 2}, {"IO_Writes", 1}}, p8},
                                 summary}));
  // With false only the summary comes back, with the same sums as when each instance is listed.
  EXPECT_EQ(RecordsOf(pod.GetIOData(false)), std::vector<Record>{summary});

  // A device whose keys the name table lacks still makes a summary.
  tree.temp().Write("odd/c1/blkio.throttle.io_service_bytes", "8:0 Sync 5\n8:0 Total 5\nTotal 5\n");
  // The pod has one directory holding just the hand-written file. Its summary has no metrics but
  // still names the pod, "1" from "pod1".
  const Pod odd("pod1", {CGroupType::IO, {(tree.temp().path() / "odd/c1").string()}});
  EXPECT_EQ(RecordsOf(odd.GetIOData(false)),
            (std::vector<Record>{{{}, {{"Resource", "summary"}, {"Container_ID", "1"}}}}));
}

TEST(Pod, NetworkCountsEachNamespaceOnceAndNeverBridges) {
  CGroupTest::Tree tree("pods");
  // Three pods use pids locations. Per the messages below, sharing's container is in the namespace
  // counted for first, and hostNetwork's is in the host's namespace.
  const Pod first = FixturePod(tree, {{CGroupType::Pids, "pids"}});
  const Pod sharing = FixturePod(tree, {{CGroupType::Pids, "pids"}}, "kubepods/pod5d6e", {"c3"});
  const Pod hostNetwork = FixturePod(tree, {{CGroupType::Pids, "pids"}}, "kubepods/besteffort/pod9a9a", {"c4"});
  // Tasks files end in a line feed; no empty task id comes of it.
  EXPECT_EQ(first.getPIDs(), (std::vector<std::string>{"100", "101", "102"}));

  // eth0 and eth1 only: lo, LO and xlo are loopback by name, br0 is a
  // bridge on the host and veth1 a bridge port.
  const std::vector<Record> expected = {{{{"Data_In", 1100},
                                          {"Packets_In", 11},
                                          {"Errors_In", 1},
                                          {"Drops_In", 2},
                                          {"Data_Out", 2200},
                                          {"Packets_Out", 22},
                                          {"Errors_Out", 3},
                                          {"Drops_Out", 4},
                                          {"Collisions_Out", 6}},
                                         {{"Resource", "summary"}, {"Container_ID", "0f3a77b1"}}}};
  LogCapture capture(Common::Logging::debug);
  // CleanupINodes starts a new cycle. Within one cycle a namespace is read only for the first pod
  // that reaches it, and after the next call it may be read again.
  System::Pod::CleanupINodes();
  EXPECT_EQ(RecordsOf(first.GetNetworkData()), expected);
  EXPECT_TRUE(sharing.GetNetworkData().empty()) << "its namespace was counted for the first pod";
  EXPECT_TRUE(hostNetwork.GetNetworkData().empty()) << "the host's namespace is never counted";
  // Each bridge decision and each state line appears exactly once in the cycle, though three pods
  // were read. eth0 and eth1 are logged with state 0 and collected, while br0 and veth1 are logged
  // with state 1 and left out.
  for (const char* line :
       {"br0 is a bridge and will not be collected.", "veth1 is a bridged virtual adapter and will not be collected.",
        "Interface br0 has ignored state 1", "Interface veth1 has ignored state 1",
        "Interface eth0 has ignored state 0", "Interface eth1 has ignored state 0"}) {
    EXPECT_EQ(capture.Count(Common::Logging::debug, line), 1u) << line;
  }
  // Loopback names are dropped before any state line is written, so no debug line mentions lo or
  // xlo.
  for (const auto& text : capture.Texts(Common::Logging::debug)) {
    EXPECT_EQ(text.find("Interface lo "), std::string::npos) << text;
    EXPECT_EQ(text.find("Interface xlo "), std::string::npos) << text;
  }

  // Without a new cycle the namespace stays counted.
  EXPECT_TRUE(first.GetNetworkData().empty());
  // The decision about br0 outlives the bridge.
  std::filesystem::remove_all(tree.prefix() / "sys/class/net/br0");
  // The new cycle frees the namespace, so sharing now reads it and gets the same counters under
  // its own Container_ID, "5d6e".
  System::Pod::CleanupINodes();
  EXPECT_EQ(RecordsOf(sharing.GetNetworkData()),
            (std::vector<Record>{{expected[0].metrics, {{"Resource", "summary"}, {"Container_ID", "5d6e"}}}}));
  // The count is still one: br0 is not examined again, even though its sysfs directory is gone.
  EXPECT_EQ(capture.Count(Common::Logging::debug, "br0 is a bridge and will not be collected."), 1u);
}

TEST(Pod, ACounterThatIsNotANumberLeavesTheNetworkReading) {
  CGroupTest::Tree tree("pods");
  const Pod pod = FixturePod(tree, {{CGroupType::Pids, "pids"}});
  // The process's net/dev is replaced with two header lines and an eth9 line whose sixteenth
  // counter is "x16".
  std::filesystem::remove(tree.prefix() / "proc/100/net/dev");
  tree.temp().Write("prefix/proc/100/net/dev", "h\nh\n  eth9: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x16\n");
  System::Pod::CleanupINodes();
  // The bad counter is not skipped: std::invalid_argument leaves GetNetworkData, and no reading
  // comes back.
  EXPECT_THROW(pod.GetNetworkData(), std::invalid_argument);
}

TEST(Pod, LogWritesTheRecordAtTheGivenSeverity) {
  // Pids is the first location and CPU is added after it.
  Pod pod("pod0f3a-77b1", {CGroupType::Pids, {"/p/c1"}});
  pod.AddLocation(CGroupType::CPU, {"/c/c1", "/c/c2"});
  LogCapture capture(Common::Logging::debug);
  // A record at fine is not captured at all.
  pod.log(Common::Logging::fine);
  EXPECT_TRUE(capture.Texts(Common::Logging::fine).empty()) << "below the threshold";
  // At info the pod writes its cgroup ID, its sanitized ID, then each controller with its
  // directories indented by two blanks. CPU comes before Pids although it was added later, so the
  // listing does not follow insertion order.
  pod.log(Common::Logging::info);
  EXPECT_EQ(capture.Texts(Common::Logging::info),
            (std::vector<std::string>{"Pod cgroup ID: pod0f3a-77b1", "Santiized ID: 0f3a77b1", "CPU:", "  /c/c1",
                                      "  /c/c2", "Pids:", "  /p/c1"}));
}

}  // namespace
