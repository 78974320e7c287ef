// The built agent with a mounted file system that never answers statfs (a
// FUSE file system whose server hung, served by darnu-hanging-fuse in a
// private mount namespace that the agent shares): the other mounts are still
// reported, the hung one is warned about once and not asked again, a
// reconfiguration leaves no new thread stuck in the kernel, and the end of
// the run time ends the agent as usual. The mount table also lists a mount
// directory of 4,000 bytes, whose line is far longer than any line buffer.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "e2e/AgentHarness.h"
#include "e2e/DumpHostTree.h"
#include "support/LongMountDirectory.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using E2E::Agent;
using E2E::Configuration;
using nlohmann::json;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
namespace fs = std::filesystem;

constexpr const char* GUID = "7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

using TestSupport::LongMountDirectory;

// A host tree below `prefix` whose mount table lists the root, the hung
// mount at /hang and the long directory; all but /hang are plain
// directories of the test's file system.
void MountTable(const fs::path& prefix) {
  fs::create_directories(prefix / "hang");
  fs::create_directories(prefix.string() + LongMountDirectory());
  fs::create_directories(prefix / "proc" / "1");
  std::ofstream(prefix / "proc" / "1" / "mounts")
      << "/dev/sda1 / ext4 rw,relatime 0 0\n"
      << "/dev/fuse0 /hang ext4 rw,nosuid,nodev 0 0\n"
      << "/dev/sdb1 " << TestSupport::MountTableEscaped(LongMountDirectory()) << " ext4 rw,relatime 0 0\n";
}

// Serves a file system that never answers at each of the paths.
std::vector<std::string> HangWrapper(const std::vector<fs::path>& mountPoints) {
  std::vector<std::string> wrapper = {DARNU_HANGING_FUSE_PATH};
  for (const auto& path : mountPoints) {
    wrapper.push_back(path.string());
  }
  wrapper.push_back("--");
  return wrapper;
}

// Threads of the process that wait in statfs now.
std::size_t ThreadsInStatfs(pid_t pid) {
  std::size_t count = 0;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ignored)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    if (in >> number && number == SYS_statfs) {
      ++count;
    }
  }
  return count;
}

// The file system that never answers needs the FUSE device (and root).
bool FuseAvailable() {
  return fs::exists("/dev/fuse") && ::geteuid() == 0;
}

std::string Warning(const fs::path& prefix, const std::string& directory = "hang") {
  return "Unable to retrieve disk space stats for " + (prefix / directory).string() +
         " within 5000 ms. It is skipped until its query returns.";
}

}  // namespace

// The supervision loop: cycles every 2 s go on past the hung mount, a
// reconfiguration builds new groups that do not ask it again, and the run
// time of 20 s ends the agent with status 0 within a few seconds. The kernel
// queue group reads its load averages below the prefix, where /proc/loadavg
// is a file that never answers either: its collect task is stuck in the
// kernel for good, and the end of the run time waits for it only the
// scheduler's stop wait (5 s), then leaves it behind with a log line.
TEST(HungFsE2E, RunTimeAndReconfiguration) {
  if (!FuseAvailable()) {
    GTEST_SKIP() << "no /dev/fuse, or not root";
  }
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, GUID);
  auto& [zk, broker, admin] = peers;
  const fs::path prefix = temp.path() / "host";
  MountTable(prefix);
  temp.Write("host/etc/os-release", "PRETTY_NAME=\"Fixture Linux 1\"\n");
  temp.Write("host/proc/loadavg", "0.10 0.20 0.30 1/100 12345\n");
  ScopedEnv prefixVariable("XKT_FS_PREFIX", prefix.string());
  ScopedEnv anyInterval("NO_INTERVAL_VALIDATION", "1");
  auto groups = [](int intervalMs) {
    return json::array(
        {{{"GroupName", "Disk_Space"}, {"CollectionIntervalMS", intervalMs}, {"byResource", "true"}, {"Config", "ext"}},
         {{"GroupName", "File_System_Inventory"}, {"CollectionIntervalMS", intervalMs}},
         {{"GroupName", "Kernel_Queue"}, {"CollectionIntervalMS", intervalMs}}});
  };
  admin.Assign(E2E::ROOT, GUID, "Hung", Configuration("metrics", "hb", 60, groups(2000)).dump());

  Agent agent(temp, {"-s", "debug", "-r", "20"}, HangWrapper({prefix / "hang", prefix / "proc" / "loadavg"}));
  ASSERT_TRUE(agent.WaitLogged("Starting the plugin monitor.", 60s)) << agent.Output();
  const auto runTimeStarts = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.WaitLogged(Warning(prefix), 12s)) << agent.Output();
  // The wrapper exec'd the agent: the process the harness started.
  const pid_t pid = agent.Pid();
  ASSERT_TRUE(TestSupport::WaitFor([&] { return ThreadsInStatfs(pid) == 1; }, 5s))
      << "one thread waits in the hung statfs: " << ThreadsInStatfs(pid);

  // Two more disk space cycles go by without asking the hung mount again.
  const std::size_t before = agent.Count("Time to send group Disk_Space");
  ASSERT_TRUE(TestSupport::WaitFor([&] { return agent.Count("Time to send group Disk_Space") >= before + 2; }, 10s))
      << agent.Output();

  // Reconfiguration: new groups on a 1-second grid.
  admin.Set(E2E::ROOT + "/configs/Hung", Configuration("metrics", "hb", 60, groups(1000)).dump());
  ASSERT_TRUE(agent.WaitLogged("Reconfiguring collector.", 10s)) << agent.Output();
  const std::size_t reconfigured = agent.Count("Time to send group File_System_Inventory");
  ASSERT_TRUE(TestSupport::WaitFor(
      [&] { return agent.Count("Time to send group File_System_Inventory") >= reconfigured + 3; }, 10s))
      << agent.Output();
  // A worker may be in the statfs of a healthy mount at any moment; a stuck
  // one stays.
  EXPECT_TRUE(TestSupport::WaitFor([&] { return ThreadsInStatfs(pid) == 1; }, 5s))
      << "the new groups left a new stuck thread: " << ThreadsInStatfs(pid);

  EXPECT_EQ(agent.Wait(40s), 0) << agent.Output();
  const auto ended = std::chrono::steady_clock::now() - runTimeStarts;
  EXPECT_LT(ended, 29s) << "the stop wait and a few seconds after the run time\n" << agent.Output();
  // The first group's stuck task and its replacement's.
  EXPECT_EQ(agent.Count("Metric group Kernel_Queue did not finish its collection within 5000 ms of the scheduler's "
                        "stop. Its task is left behind."),
            2u)
      << agent.Output();
  EXPECT_EQ(agent.Count(Warning(prefix)), 1u) << "one warning for the whole run\n" << agent.Output();
  EXPECT_EQ(agent.Count("Exception occurred processing metric group"), 0u) << agent.Output();
}

// The metric dump runs the same groups once: the root and the 4,000-byte
// mount directory are reported, the hung mount is left out.
TEST(HungFsE2E, MetricDump) {
  if (!FuseAvailable()) {
    GTEST_SKIP() << "no /dev/fuse, or not root";
  }
  TempDir temp;
  fs::create_directories(temp.path() / "conf");
  const fs::path prefix = temp.path() / "prefix";
  MountTable(prefix);
  TestSupport::WriteDumpHostTree(temp, "PRETTY_NAME=\"Fixture Linux 1\"\n");
  ScopedEnv prefixVariable("XKT_FS_PREFIX", prefix.string());

  Agent agent(temp, {"-m"}, HangWrapper({prefix / "hang"}));
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Output();
  const std::string dump = TestSupport::ReadFile(temp.path() / "MetricDump.csv");
  for (const std::string group : {"Disk_Space", "File_System_Inventory"}) {
    const std::string resource = "Fixture Linux 1," + group + ",PROPERTY,Resource,";
    std::vector<std::string> reported;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(resource, 0) == 0) {
        reported.push_back(line.substr(resource.size()));
      }
    }
    EXPECT_EQ(reported, (std::vector<std::string>{"/", LongMountDirectory()})) << group << "\n" << dump;
  }
}

namespace {

// Replaces the file whole, so that a cycle never reads it half written.
void Replace(const fs::path& file, const std::string& text) {
  const fs::path next = file.string() + ".next";
  std::ofstream(next) << text;
  fs::rename(next, file);
}

// The value of a record's property ("" when it has none).
std::string PropertyOf(const json& record, const std::string& name) {
  for (const auto& property : record["properties"]) {
    if (property["property_name"] == name) {
      return property["property_value"];
    }
  }
  return "";
}

}  // namespace

// One run with the real send timings (the records reach the broker at the
// first send pass, about 100 s in) serves two file systems: one whose statfs
// answers after 7 s, more than the 5 s the cycle waits, and one that hangs
// and is then lazily unmounted and mounted again the same way (same source,
// same directory) by a healthy tmpfs: the mount table lists the same device
// text at the same directory, and only the mount IDs of the mountinfo table
// beside it tell the two apart. Disk space cycles come every 10 s. The slow
// one is reported in most cycles after the first, from the answer its
// previous query brought; "/" in every cycle; the tmpfs from the cycle after
// it was mounted on. The run time ends the agent with status 0, the hung
// query left behind.
TEST(HungFsE2E, SlowAndRemountedFileSystemsReachTheBroker) {
  if (!FuseAvailable()) {
    GTEST_SKIP() << "no /dev/fuse, or not root";
  }
  using boost::posix_time::ptime;
  constexpr int RUN_TIME_SECONDS = 115;
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, GUID);
  auto& [zk, broker, admin] = peers;
  const fs::path prefix = temp.path() / "host";
  for (const char* directory : {"slow", "share", "proc/1"}) {
    fs::create_directories(prefix / directory);
  }
  const fs::path table = prefix / "proc" / "1" / "mounts";
  const fs::path mountInfo = prefix / "proc" / "1" / "mountinfo";
  Replace(table,
          "/dev/sda1 / ext4 rw,relatime 0 0\n"
          "darnu-slow /slow fuse.darnu-slow rw,nosuid,nodev 0 0\n"
          "darnu-hang /share fuse.darnu-hang rw,nosuid,nodev 0 0\n");
  const std::string rootAndSlow =
      "29 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "601 29 0:61 / /slow rw,nosuid,nodev,relatime - fuse.darnu-slow darnu-slow rw,user_id=0,group_id=0\n";
  Replace(mountInfo, rootAndSlow +
                         "602 29 0:62 / /share rw,nosuid,nodev,relatime - fuse.darnu-hang darnu-hang "
                         "rw,user_id=0,group_id=0\n");
  temp.Write("host/etc/os-release", "PRETTY_NAME=\"Fixture Linux 1\"\n");
  ScopedEnv prefixVariable("XKT_FS_PREFIX", prefix.string());
  ScopedEnv anyInterval("NO_INTERVAL_VALIDATION", "1");
  const json groups = json::array({{{"GroupName", "Disk_Space"},
                                    {"CollectionIntervalMS", 10000},
                                    {"byResource", "true"},
                                    {"Config", "ext,fuse,tmpfs"}}});
  admin.Assign(E2E::ROOT, GUID, "Slow", Configuration("metrics", "hb", 60, groups).dump());

  Agent agent(temp, {"-s", "debug", "-r", std::to_string(RUN_TIME_SECONDS)},
              {DARNU_HANGING_FUSE_PATH, "--slow=7000", (prefix / "slow").string(), (prefix / "share").string(), "--"});
  ASSERT_TRUE(agent.WaitLogged("Starting the plugin monitor.", 60s)) << agent.Output();
  const auto runTimeStarts = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.WaitLogged(Warning(prefix, "share"), 30s)) << agent.Output();
  const std::size_t before = agent.Count("Time to send group Disk_Space");
  ASSERT_TRUE(TestSupport::WaitFor([&] { return agent.Count("Time to send group Disk_Space") >= before + 2; }, 30s))
      << agent.Output();

  // The administrator's way out: the hung mount lazily unmounted and
  // mounted again with the same source, in the agent's mount namespace.
  const std::string replace = "nsenter -t " + std::to_string(agent.Pid()) + " -m -- sh -c 'umount -l " +
                              (prefix / "share").string() + " && mount -t tmpfs darnu-hang " +
                              (prefix / "share").string() + "'";
  ASSERT_EQ(std::system(replace.c_str()), 0) << replace;
  // The mount table first: the agent reads the mountinfo table before it, so
  // it never sees the new mount's identity beside the old table.
  Replace(table,
          "/dev/sda1 / ext4 rw,relatime 0 0\n"
          "darnu-slow /slow fuse.darnu-slow rw,nosuid,nodev 0 0\n"
          "darnu-hang /share tmpfs rw,relatime 0 0\n");
  Replace(mountInfo, rootAndSlow + "615 29 0:75 / /share rw,relatime - tmpfs darnu-hang rw\n");
  const ptime replaced = boost::posix_time::microsec_clock::universal_time();

  EXPECT_EQ(agent.Wait(std::chrono::seconds(RUN_TIME_SECONDS + 40)), 0) << agent.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - runTimeStarts, std::chrono::seconds(RUN_TIME_SECONDS + 8))
      << agent.Output();
  EXPECT_EQ(agent.Count(Warning(prefix, "slow")), 1u) << "one warning while it stays slow\n" << agent.Output();
  EXPECT_EQ(agent.Count(Warning(prefix, "share")), 1u) << agent.Output();

  // The resources of each cycle, by the start of its measured interval.
  std::map<ptime, std::set<std::string>> cycles;
  for (const auto& record : E2E::Payloads(
           TestPeers::ConsumeRecords(broker.Bootstrap(), "metrics", std::numeric_limits<std::size_t>::max(), 5s))) {
    const std::string name = record.value("groupName", "");
    const ptime start = boost::posix_time::time_from_string(record["timestamp"].get<std::string>().substr(0, 23));
    if (name == "Disk_Space_Summary") {
      cycles[start];
    } else if (name == "Disk_Space_By_File_System") {
      cycles[start].insert(PropertyOf(record, "Resource") + " " + PropertyOf(record, "File_System_Type"));
    }
  }
  ASSERT_GE(cycles.size(), 6u) << agent.Output();
  std::size_t slowReported = 0;
  std::size_t afterReplacement = 0;
  for (auto cycle = cycles.begin(); cycle != cycles.end(); ++cycle) {
    const auto& [start, resources] = *cycle;
    SCOPED_TRACE(boost::posix_time::to_simple_string(start));
    EXPECT_EQ(resources.count("/ ext4"), 1u);
    if (cycle != cycles.begin()) {
      slowReported += resources.count("/slow fuse.darnu-slow");
    }
    // Launched at the end of its measured interval; a second's margin for
    // the table that was rewritten just then.
    const ptime launched = start + boost::posix_time::seconds(10);
    if (launched > replaced + boost::posix_time::seconds(1)) {
      ++afterReplacement;
      EXPECT_EQ(resources.count("/share tmpfs"), 1u) << "the tmpfs mounted again at the hung mount's directory";
    } else if (launched < replaced) {
      EXPECT_EQ(resources.count("/share fuse.darnu-hang"), 0u);
    }
  }
  EXPECT_GT(slowReported * 2, cycles.size() - 1) << "the slow file system in most cycles after the first";
  EXPECT_GE(afterReplacement, 2u);
}
