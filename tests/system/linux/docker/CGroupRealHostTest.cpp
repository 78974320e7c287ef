// Discovery against the kernel's own cgroup v1 files: a cgroup made below the
// test's own cgroup under every controller, reached through a prefix tree in
// which a "docker" link points at it. Needs root and cgroup v1 mounts; skipped
// with a message otherwise.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "MetricText.h"
#include "support/ChildProcess.h"
#include "support/RealCGroups.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "system/linux/docker/ContainerFactory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using System::Docker::Container;
using System::Docker::ContainerFactory;
using System::Utility::CGroupType;
using TestSupport::ChildProcess;

using TestSupport::MadeCgroups;

// The path of this process's cgroup in the hierarchy holding the controller.
std::string OwnCgroup(const std::string& controller) {
  const auto own = TestSupport::OwnCgroups();
  const auto found = own.find(controller);
  return found == own.end() ? "" : found->second;
}

// Runs a program from the search path (no shell) and returns its exit status.
int Run(const std::vector<std::string>& arguments) {
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (auto& argument : copies) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint64_t NetNamespace(const std::string& pid) {
  struct stat status {};
  return ::stat(("/proc/" + pid + "/ns/net").c_str(), &status) == 0 ? status.st_ino : 0;
}

class Veth {
 public:
  bool Add() {
    m_added = Run({"ip", "link", "add", "darnut0", "type", "veth", "peer", "name", "darnut1"}) == 0;
    // No IPv6 link-local addresses: while the pair is up, one would make
    // name lookups with the address-configured flag return "localhost" as
    // ::1 only, failing tests that listen on 127.0.0.1 at the same time.
    return m_added && Run({"ip", "link", "set", "darnut0", "addrgenmode", "none"}) == 0 &&
           Run({"ip", "link", "set", "darnut1", "addrgenmode", "none"}) == 0 &&
           Run({"ip", "link", "set", "darnut0", "up"}) == 0 && Run({"ip", "link", "set", "darnut1", "up"}) == 0;
  }
  ~Veth() {
    if (m_added) {
      Run({"ip", "link", "del", "darnut0"});
    }
  }

 private:
  bool m_added = false;
};

TEST(CGroupRealHost, FindsAChildInAMadeCgroupAndReadsTheKernelFiles) {
  const std::string mounts = TestSupport::HostMounts();
  if (const std::string why = TestSupport::WhyNoRealCGroups(mounts); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto realLocations = System::Utility::ParseCGroupLocations(mounts, "");

  TestSupport::TempDir temp;
  const fs::path prefix = temp.path() / "prefix";
  temp.Write("prefix/proc/1/mounts", mounts);
  fs::create_symlink("/proc/stat", prefix / "proc/stat");
  fs::create_symlink("/proc/1/net", prefix / "proc/1/net");

  // Made cgroups "darnu-test-<pid>/<container>" of every controller, declared
  // before the child, so the child is gone when its cgroups are removed.
  MadeCgroups made;
  ChildProcess sleeper;
  ASSERT_EQ(sleeper.Start({"sleep", "600"}), 0);
  const std::string pid = std::to_string(sleeper.Pid());
  fs::create_symlink("/proc/" + pid, prefix / "proc" / pid);

  const std::string containerName = "docker-c0ffee" + std::to_string(::getpid()) + ".scope";
  const std::string containerID = "c0ffee" + std::to_string(::getpid());
  std::map<CGroupType, std::string> expected;
  for (const auto& [type, mountPoint] : realLocations) {
    const fs::path base = fs::path(mountPoint + OwnCgroup(TestSupport::CGROUP_CONTROLLER_WORD.at(type))) /
                          ("darnu-test-" + std::to_string(::getpid()));
    if (!made.Make(base) || !made.Make(base / containerName)) {
      GTEST_SKIP() << "cannot make a cgroup below " << base.parent_path() << ": " << std::strerror(errno);
    }
    std::ofstream(base / containerName / "cgroup.procs") << pid << "\n";
    fs::create_directories(prefix.string() + mountPoint);
    fs::create_symlink(base, prefix.string() + mountPoint + "/docker");
    expected[type] = prefix.string() + mountPoint + "/docker/" + containerName;
  }
  // Where the cpu controller has a hierarchy of its own, "cpu.stat" is only
  // there: the same container below it gives the throttling counters.
  const auto split = System::Utility::ParseSplitCPUMounts(mounts, "");
  if (!split.cpu.empty() && expected.count(CGroupType::CPU)) {
    const fs::path base = fs::path(split.cpu + OwnCgroup("cpu")) / ("darnu-test-" + std::to_string(::getpid()));
    ASSERT_TRUE(made.Make(base) && made.Make(base / containerName)) << std::strerror(errno);
    fs::create_directories(prefix.string() + split.cpu);
    fs::create_symlink(base, prefix.string() + split.cpu + "/docker");
  }
  TestSupport::ScopedEnv env("XKT_FS_PREFIX", prefix.string());

  const auto containers = ContainerFactory::GetAllContainers();
  ASSERT_EQ(containers.size(), 1u);
  const Container& container = containers.front();
  EXPECT_EQ(container.GetContainerID(), containerID);
  EXPECT_EQ(container.GetLocations(), expected);
  const auto map = ContainerFactory::GetPidToContainerIdMap();
  ASSERT_EQ(map.count(pid), 1u);
  EXPECT_EQ(map.at(pid), containerID);

  if (expected.count(CGroupType::Pids)) {
    EXPECT_EQ(container.GetContainerPIDs(), std::set<std::uint64_t>{static_cast<std::uint64_t>(sleeper.Pid())});
  }
  if (expected.count(CGroupType::CPU)) {
    const auto cpu = CGroupTest::ValuesOf(std::get<0>(container.GetCPUData()));
    std::vector<std::string> names;
    for (const auto& [name, value] : cpu) {
      names.push_back(name);
    }
    for (const char* name : {"User", "System", "Busy", "Delta"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    for (const char* name : {"Throttling", "Throttling_Time"}) {
      if (!split.cpu.empty()) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << ": cpu.stat under " << split.cpu;
      }
    }
    EXPECT_GT(cpu.back().second, 0u) << "Delta: the host's CPU time";
  }
  if (expected.count(CGroupType::Memory)) {
    const auto memory = CGroupTest::ValuesOf(std::get<0>(container.GetMemoryData()));
    ASSERT_GE(memory.size(), 2u);
    EXPECT_EQ(memory[memory.size() - 2].first, "Usage");
    EXPECT_EQ(memory.back().first, "Max_Usage");
  }
  if (expected.count(CGroupType::IO)) {
    const auto io = container.GetIOData(true);
    if (!io.empty()) {
      EXPECT_EQ(CGroupTest::PropsOf(std::get<1>(io.back())).front().second, "summary");
    }
  }
}

TEST(CGroupRealHost, NetworkNamespacesOfRealTasks) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a veth pair";
  }
  if (NetNamespace("self") == NetNamespace("1")) {
    GTEST_SKIP() << "not in a private network namespace (run through scripts/netns): no veth pair on the host";
  }
  Veth veth;
  ASSERT_TRUE(veth.Add()) << "ip link add ... type veth";

  TestSupport::TempDir temp;
  const fs::path prefix = temp.path() / "prefix";
  fs::create_directories(prefix / "proc/1");
  fs::create_symlink("/proc/1/net", prefix / "proc/1/net");
  ChildProcess here;
  ASSERT_EQ(here.Start({"sleep", "600"}), 0);
  ChildProcess elsewhere;
  ASSERT_EQ(elsewhere.Start({"unshare", "-n", "sleep", "600"}), 0);
  const std::string herePid = std::to_string(here.Pid());
  const std::string elsewherePid = std::to_string(elsewhere.Pid());
  // unshare becomes sleep in its new namespace; wait until it has. Making a
  // namespace waits for the kernel's namespace lock, which a busy machine
  // tearing down other tests' namespaces may hold for a while.
  ASSERT_TRUE(TestSupport::WaitFor([&] { return NetNamespace(elsewherePid) != NetNamespace("self"); }, 30s));
  fs::create_symlink("/proc/" + herePid, prefix / "proc" / herePid);
  fs::create_symlink("/proc/" + elsewherePid, prefix / "proc" / elsewherePid);
  TestSupport::ScopedEnv env("XKT_FS_PREFIX", prefix.string());

  const auto withTasks = [&](const std::string& id, const std::string& tasks) {
    const auto file = temp.Write("tasks/" + id + "/tasks", tasks);
    return Container(id, {CGroupType::Pids, file.parent_path().string()});
  };
  const Container first = withTasks("first", herePid + "\n");
  const Container second = withTasks("second", herePid + "\n");
  const Container isolated = withTasks("isolated", elsewherePid + "\n");

  System::Docker::CleanupINodes();
  const auto rows = first.GetNetworkData();
  ASSERT_EQ(rows.size(), 1u) << "the veth pair of the tests' namespace";
  EXPECT_EQ(CGroupTest::ValuesOf(std::get<0>(rows.front())).size(), 9u);
  EXPECT_EQ(CGroupTest::PropsOf(std::get<1>(rows.front())),
            (CGroupTest::Props{{"Resource", "summary"}, {"Container_ID", "first"}}));
  EXPECT_TRUE(second.GetNetworkData().empty()) << "same namespace, already counted";
  EXPECT_TRUE(isolated.GetNetworkData().empty()) << "a namespace with only loopback";
}

}  // namespace
