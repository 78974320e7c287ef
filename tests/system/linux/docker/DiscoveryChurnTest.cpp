// Container and pod discovery while containers and pods come and go: another
// thread creates and removes directories under every controller as fast as it
// can, so walks keep meeting directories that were listed and are gone (or
// are a file) by the time they are opened. Every walk must finish and find
// every container and pod that stays, with all its locations. Once over the
// pod fixture tree, once over real cgroup v1 directories made below the
// test's own cgroups (root and cgroup v1 mounts needed, skipped otherwise).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CGroupTree.h"
#include "support/LogCapture.h"
#include "support/RealCGroups.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "system/linux/docker/ContainerFactory.h"
#include "system/linux/pods/PodFactory.h"

namespace {

namespace fs = std::filesystem;
using System::Docker::ContainerFactory;
using System::Pod::PodFactory;
using System::Utility::CGroupType;

constexpr int WALKS = 2000;

using ContainerLocations = std::map<std::string, std::map<CGroupType, std::string>>;
using PodLocations = std::map<std::string, std::map<CGroupType, std::vector<std::string>>>;

ContainerLocations Containers() {
  ContainerLocations found;
  for (const auto& container : ContainerFactory::GetAllContainers()) {
    found[container.GetContainerID()] = container.GetLocations();
  }
  return found;
}

PodLocations Pods() {
  PodLocations found;
  for (const auto& pod : PodFactory::GetAllPods()) {
    found[pod.GetCGroupPodID()] = pod.GetLocations();
  }
  return found;
}

// Makes and removes "<parent>/<name>/c" under each parent, in a loop, until
// stopped; with `files`, a plain file then takes the directory's name for a
// moment (a cgroup file system allows no files). Cgroup directories can only
// be removed with rmdir, one level at a time.
class Churner {
 public:
  struct Place {
    fs::path parent;
    std::string name;
  };

  Churner(std::vector<Place> places, bool files) : m_places(std::move(places)), m_files(files) {
    m_thread = std::thread([this] { Loop(); });
  }
  ~Churner() { Stop(); }

  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  long Rounds() const { return m_rounds; }

 private:
  void Loop() {
    while (!m_stop) {
      for (const auto& place : m_places) {
        const fs::path directory = place.parent / place.name;
        const fs::path child = directory / "c";
        ::mkdir(directory.c_str(), 0755);
        ::mkdir(child.c_str(), 0755);
        ::rmdir(child.c_str());
        ::rmdir(directory.c_str());
        if (m_files) {
          const int fd = ::open(directory.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
          if (fd >= 0) {
            ::close(fd);
          }
          ::unlink(directory.c_str());
        }
      }
      ++m_rounds;
    }
  }

  std::vector<Place> m_places;
  bool m_files;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_rounds{0};
  std::thread m_thread;
};

// Walks containers and pods in turn, WALKS times each, while the churner
// runs, checking each walk against what a quiet walk found.
void WalkUnderChurn(const ContainerLocations& containers, const PodLocations& pods, Churner& churner) {
  // The churner's thread may not have run yet: walks begin once it churns.
  ASSERT_TRUE(TestSupport::WaitFor([&] { return churner.Rounds() > 0; }, std::chrono::seconds(30)));
  const long roundsBefore = churner.Rounds();
  TestSupport::LogCapture capture(Common::Logging::error);
  int incomplete = 0;
  for (int walk = 0; walk < WALKS; ++walk) {
    const ContainerLocations foundContainers = Containers();
    for (const auto& [id, locations] : containers) {
      const auto found = foundContainers.find(id);
      if (found == foundContainers.end() || found->second != locations) {
        ++incomplete;
        ADD_FAILURE() << "walk " << walk << ": container " << id << " missing or without all its locations";
        break;
      }
    }
    const PodLocations foundPods = Pods();
    for (const auto& [id, locations] : pods) {
      const auto found = foundPods.find(id);
      bool complete = found != foundPods.end() && found->second.size() == locations.size();
      for (const auto& [type, directories] : locations) {
        if (!complete) {
          break;
        }
        // Container directories made by the churner may come along.
        const auto& have = found->second.at(type);
        for (const auto& directory : directories) {
          complete = complete && std::find(have.begin(), have.end(), directory) != have.end();
        }
      }
      if (!complete) {
        ++incomplete;
        ADD_FAILURE() << "walk " << walk << ": pod " << id << " missing or without all its locations";
        break;
      }
    }
    if (incomplete > 5) {
      break;
    }
  }
  churner.Stop();
  EXPECT_EQ(incomplete, 0);
  EXPECT_TRUE(capture.AllTexts().empty()) << capture.AllTexts().front();
  EXPECT_GT(churner.Rounds(), roundsBefore) << "the walks ran while directories came and went";
}

// The pod fixture tree: new pods and containers appear and vanish at the top
// of every controller, beside the pods, and inside a pod that stays.
TEST(DiscoveryChurn, FixtureTreeWalksFindEveryStayingContainerAndPod) {
  CGroupTest::Tree tree("pods");
  const ContainerLocations containers = Containers();
  const PodLocations pods = Pods();
  // c1 to c4 and the pods' leaves (pod7c8d, guaranteed); four pods.
  ASSERT_EQ(containers.size(), 6u);
  ASSERT_EQ(pods.size(), 4u);

  std::vector<Churner::Place> places;
  for (const char* controller : {"cpu,cpuacct", "memory", "blkio", "pids"}) {
    places.push_back({tree.cgroup(controller), "kubepods-churn"});
    places.push_back({tree.cgroup(std::string(controller) + "/kubepods/burstable"), "podchurn"});
    places.push_back({tree.cgroup(std::string(controller) + "/kubepods/burstable/pod0f3a-77b1"), "churn"});
  }
  Churner churner(places, true);
  WalkUnderChurn(containers, pods, churner);
}

// The kernel's own cgroup directories: below the test's cgroup of each
// controller, "kubepods" (reached through a link in a prefix tree) holds a
// container and a pod of two containers that stay; pods and containers come
// and go beside and inside them.
TEST(DiscoveryChurn, RealCgroupWalksFindEveryStayingContainerAndPod) {
  const std::string mounts = TestSupport::HostMounts();
  if (const std::string why = TestSupport::WhyNoRealCGroups(mounts); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const auto realLocations = System::Utility::ParseCGroupLocations(mounts, "");
  const auto& controllerWord = TestSupport::CGROUP_CONTROLLER_WORD;
  const auto own = TestSupport::OwnCgroups();

  TestSupport::TempDir temp;
  const fs::path prefix = temp.path() / "prefix";
  temp.Write("prefix/proc/1/mounts", mounts);

  TestSupport::MadeCgroups made;
  ContainerLocations containers;
  PodLocations pods;
  std::vector<Churner::Place> places;
  const std::string base = "darnu-churn-" + std::to_string(::getpid());
  for (const auto& [type, mountPoint] : realLocations) {
    const auto ownPath = own.find(controllerWord.at(type));
    if (ownPath == own.end()) {
      GTEST_SKIP() << "no cgroup of this process for " << controllerWord.at(type);
    }
    const fs::path root = fs::path(mountPoint + ownPath->second) / base;
    const fs::path pod = root / "burstable" / "podaa11";
    for (const fs::path& path : {root, root / "burstable", pod, pod / "c1", pod / "c2", root / "c0ffee"}) {
      if (!made.Make(path)) {
        GTEST_SKIP() << "cannot make the cgroup " << path << ": " << std::strerror(errno);
      }
    }
    fs::create_directories(prefix.string() + mountPoint);
    const std::string top = prefix.string() + mountPoint + "/kubepods";
    fs::create_symlink(root, top);
    containers["c1"][type] = top + "/burstable/podaa11/c1";
    containers["c2"][type] = top + "/burstable/podaa11/c2";
    containers["c0ffee"][type] = top + "/c0ffee";
    pods["podaa11"][type] = {top + "/burstable/podaa11/c1", top + "/burstable/podaa11/c2"};
    places.push_back({root, "podchurn"});
    places.push_back({root / "burstable", "podchurn"});
    places.push_back({pod, "churn"});
  }
  TestSupport::ScopedEnv env("XKT_FS_PREFIX", prefix.string());
  // The pod's directories in listing order, as a quiet walk sees them.
  const PodLocations quiet = Pods();
  ASSERT_EQ(quiet.count("podaa11"), 1u);
  for (auto& [type, directories] : pods["podaa11"]) {
    auto listed = quiet.at("podaa11").at(type);
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(listed, directories);
  }
  ASSERT_EQ(Containers(), containers);

  Churner churner(places, false);
  WalkUnderChurn(containers, pods, churner);
}

}  // namespace
