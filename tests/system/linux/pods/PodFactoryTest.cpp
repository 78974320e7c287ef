// Pod discovery over cgroup fixture trees of both cgroup drivers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/RunAsNobody.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/docker/CGroupTree.h"
#include "system/linux/pods/PodFactory.h"

namespace {

using System::Pod::Pod;
using System::Pod::PodFactory;
using System::Utility::CGroupType;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;

// Per pod directory name: the pod id and, per controller, the container
// directories below the mount (sibling order is the file system's, so sets).
struct Found {
  // The sanitized pod id; e.g. the directory "pod0f3a-77b1" and the systemd slice
  // "kubepods-burstable-pod0f3a_77b1.slice" both give "0f3a77b1".
  std::string id;
  // Container paths relative to the cgroup root, such as "pids/kubepods/pod5d6e/c3"; an empty set
  // means the pod was found under that controller without any container directory.
  std::map<CGroupType, std::set<std::string>> containers;
  // The defaulted equality lets EXPECT_EQ compare whole Pods maps at once.
  bool operator==(const Found&) const = default;
};
using Pods = std::map<std::string, Found>;

// gtest prints Found values in failure messages through this operator instead of as bytes.
std::ostream& operator<<(std::ostream& out, const Found& found) {
  out << "id '" << found.id << "'";
  for (const auto& [type, paths] : found.containers) {
    out << " " << System::Utility::CGroupTypeName(type) << ":";
    for (const auto& path : paths) {
      out << " " << path;
    }
  }
  return out;
}

// Keys each pod by its directory name and cuts the cgroup root plus one slash off every location;
// every path must start with cgroupRoot + "/", otherwise the cut text is wrong.
Pods PodsOf(const std::vector<Pod>& pods, const std::string& cgroupRoot) {
  Pods found;
  for (const auto& pod : pods) {
    Found entry{pod.GetSanitizedPodID(), {}};
    for (const auto& [type, paths] : pod.GetLocations()) {
      auto& set = entry.containers[type];
      for (const auto& path : paths) {
        // E.g. root ".../sys/fs/cgroup" and location
        // ".../sys/fs/cgroup/cpu,cpuacct/kubepods/pod5d6e/c3" give
        // "cpu,cpuacct/kubepods/pod5d6e/c3".
        set.insert(path.substr(cgroupRoot.size() + 1));
      }
    }
    // emplace returns false when the name is already a key, so two Pod objects for one directory
    // name fail here.
    EXPECT_TRUE(found.emplace(pod.GetCGroupPodID(), entry).second) << "one record per pod directory name";
  }
  return found;
}

const CGroupType CPU = CGroupType::CPU;
const CGroupType MEM = CGroupType::Memory;
const CGroupType IO = CGroupType::IO;
const CGroupType PIDS = CGroupType::Pids;

TEST(PodFactory, FindsThePodsOfEveryLayout) {
  const std::string burstable = "kubepods/burstable/pod0f3a-77b1/";
  const std::string slice = "kubepods.slice/kubepods-burstable.slice/";
  const Pods cgroupfs = {
      {"pod0f3a-77b1",
       {"0f3a77b1",
        {{CPU, {"cpu,cpuacct/" + burstable + "c1", "cpu,cpuacct/" + burstable + "c2"}},
         {MEM, {"memory/" + burstable + "c1", "memory/" + burstable + "c2"}},
         {IO, {"blkio/" + burstable + "c1", "blkio/" + burstable + "c2"}},
         {PIDS, {"pids/" + burstable + "c1", "pids/" + burstable + "c2"}}}}},
      {"pod5d6e", {"5d6e", {{CPU, {"cpu,cpuacct/kubepods/pod5d6e/c3"}}, {PIDS, {"pids/kubepods/pod5d6e/c3"}}}}},
      {"pod9a9a",
       {"9a9a",
        {{CPU, {"cpu,cpuacct/kubepods/besteffort/pod9a9a/c4"}}, {PIDS, {"pids/kubepods/besteffort/pod9a9a/c4"}}}}},
      {"pod7c8d", {"7c8d", {{CPU, {}}}}}};
  // With the empty root the walk also reaches system.slice, where pod1a2b is found beside the
  // kubepods pods.
  Pods everyTop = cgroupfs;
  everyTop.emplace("pod1a2b", Found{"1a2b", {{CPU, {"cpu,cpuacct/system.slice/pod1a2b/c9"}}}});
  // root and keyword are set as given: std::nullopt leaves the variable unset, while "" sets it to
  // the empty string, which the rows show behaves differently.
  const struct {
    const char* scenario;
    std::optional<std::string> root, keyword;
    Pods expected;
    const char* why;
  } rows[] = {
      {"pods", std::nullopt, std::nullopt, cgroupfs,
       "cgroupfs: depth 2 under four controllers, depth 1, a pod without subdirectories; guaranteed (no keyword) "
       "and system.slice (not the root) are not pods"},
      {"pods-systemd",
       std::nullopt,
       std::nullopt,
       {{"kubepods-burstable-pod0f3a_77b1.slice",
         {"0f3a77b1",
          {{CPU, {"cpu,cpuacct/" + slice + "kubepods-burstable-pod0f3a_77b1.slice/docker-c1.scope"}},
           {PIDS, {"pids/" + slice + "kubepods-burstable-pod0f3a_77b1.slice/docker-c1.scope"}}}}},
        {"libpod-c1.scope", {"libpodc1", {{CPU, {}}}}},
        {"kubepods-besteffort.slice", {"", {{CPU, {}}}}}},
       "systemd chain; a container named with the keyword is the pod; an empty QoS slice is a pod with id \"\""},
      {"pods", "", std::nullopt, everyTop, "the empty root walks every top directory"},
      {"pods",
       std::nullopt,
       "",
       {{"c1", {"c1", {{CPU, {}}, {MEM, {}}, {IO, {}}, {PIDS, {}}}}},
        {"c2", {"c2", {{CPU, {}}, {MEM, {}}, {IO, {}}, {PIDS, {}}}}},
        {"c3", {"c3", {{CPU, {}}, {PIDS, {}}}}},
        {"c4", {"c4", {{CPU, {}}, {PIDS, {}}}}},
        {"pod7c8d", {"7c8d", {{CPU, {}}}}},
        {"guaranteed", {"", {{MEM, {}}}}}},
       "the empty keyword makes every leaf below the top a pod"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    CGroupTest::Tree tree(row.scenario);
    ScopedEnv root("XKT_K8S_POD_CGROUP_ROOT", row.root);
    ScopedEnv keyword("XKT_K8S_CGROUP_POD_KEYWORD", row.keyword);
    // Each row discovers in a child: the controller table is built once per
    // process. The parent keeps (and removes) the tree.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child, failures are recorded there and reported through the exit status; _exit skips
    // the child's destructors and exit handlers, so only the parent removes the tree and finishes
    // the run.
    if (child == 0) {
      const Pods found = PodsOf(PodFactory::GetAllPods(), (tree.prefix() / "sys/fs/cgroup").string());
      EXPECT_EQ(found, row.expected);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A nonzero status or a death by signal fails the row; the child's own expectation messages
    // have already been printed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's output above";
  }
}

TEST(PodFactory, LogsTheSettingsAndHowEachDirectoryWasJudged) {
  CGroupTest::Tree tree("pods");
  LogCapture capture(Common::Logging::fine);
  const auto pods = PodFactory::GetAllPods();
  // With both variables unset the root is kubepods and the keyword pod, so the four cgroupfs pods
  // are found.
  EXPECT_EQ(pods.size(), 4u);
  const auto debugs = capture.Texts(Common::Logging::debug);
  EXPECT_EQ(std::count(debugs.begin(), debugs.end(), "K8S cgroup root for pod collection: kubepods"), 1);
  EXPECT_EQ(std::count(debugs.begin(), debugs.end(), "Pod directory identification keyword for pod collection: pod"),
            1);
  for (const char* line :
       {"Pod directory processing for: pod0f3a-77b1", "Found pod: pod0f3a-77b1 with depth 2",
        "Found pod: pod5d6e with depth 1", "Found pod: pod7c8d with depth 2",
        "Directory 'burstable' has 2 child pods at depth 1", "Directory 'kubepods' has 4 child pods at depth 0",
        "Directory 'guaranteed' has 0 child pods at depth 1", "Santiized ID: 0f3a77b1"}) {
    EXPECT_TRUE(capture.Contains(Common::Logging::fine, line)) << line;
  }
  // The settings are read on every call.
  ScopedEnv keyword("XKT_K8S_CGROUP_POD_KEYWORD", std::string("pod9"));
  capture.Clear();
  // With the keyword "pod9" only pod9a9a matches; the new value is read on this call, not kept
  // from the first.
  const auto again = PodFactory::GetAllPods();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].GetCGroupPodID(), "pod9a9a");
  EXPECT_TRUE(
      capture.Contains(Common::Logging::debug, "Environment variable 'XKT_K8S_CGROUP_POD_KEYWORD' value: pod9"));
}

TEST(PodFactory, WithoutControllersThereAreNoPods) {
  TestSupport::TempDir temp;
  // The mounts file lists only a cgroup2 mount, so no controller directory is found: no pods, no
  // error lines, and the settings are still logged.
  temp.Write("proc/1/mounts", "cgroup2 /sys/fs/cgroup cgroup2 rw,nosuid,nodev,noexec,relatime 0 0\n");
  ScopedEnv prefix("XKT_FS_PREFIX", temp.str());
  LogCapture capture(Common::Logging::debug);
  EXPECT_TRUE(PodFactory::GetAllPods().empty());
  EXPECT_TRUE(capture.Contains(Common::Logging::debug, "K8S cgroup root for pod collection: kubepods"));
  EXPECT_TRUE(capture.Texts(Common::Logging::error).empty());
}

TEST(PodFactory, AnUnlistableDirectoryEndsTheWalkAndKeepsTheFinds) {
  CGroupTest::Tree tree("pods");
  // A directory below the last controller (Pids) that only root may list;
  // the walk runs in a child that has given up root.
  std::filesystem::permissions(tree.temp().path(), std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_exec);
  const std::string guarded = tree.cgroup("pids/kubepods/guarded");
  // Mode 0700 on a directory made by root leaves it unlistable to the child, which stops the walk
  // under Pids.
  ASSERT_EQ(::mkdir(guarded.c_str(), 0700), 0);
  (void)System::Pod::CGroupLocations();  // looked up by root, before the child starts

  // OutputAsNobody gives no value when the child does not end normally; the child sends back pod
  // names and error lines as one text.
  const auto output = TestSupport::OutputAsNobody([] {
    LogCapture capture(Common::Logging::debug);
    std::string report;
    for (const auto& pod : PodFactory::GetAllPods()) {
      report += pod.GetCGroupPodID() + "\n";
    }
    for (const auto& text : capture.Texts(Common::Logging::error)) {
      report += "error:" + text + "\n";
    }
    return report;
  });
  ASSERT_TRUE(output.has_value()) << "the walk as nobody did not end normally";
  const std::string& report = *output;

  EXPECT_NE(report.find("error:Exception occurred determining cgroup paths for pods. Exception: "), std::string::npos)
      << report;
  EXPECT_NE(report.find("Permission denied"), std::string::npos) << report;
  for (const char* id : {"pod0f3a-77b1\n", "pod5d6e\n", "pod9a9a\n", "pod7c8d\n"}) {
    EXPECT_NE(report.find(id), std::string::npos) << "found under CPU, Memory or IO before the error: " << id << report;
  }
}

TEST(PodFactory, PublicStepsCountAndMergeByDirectoryName) {
  CGroupTest::Tree tree("pods");
  std::vector<Pod> pods;
  // Returns the number of pods found below the given directory: four under kubepods, with depth
  // counted from 0 at that directory.
  EXPECT_EQ(PodFactory::processDirectory(pods, CPU, "pod", tree.cgroup("cpu,cpuacct/kubepods"), 0), 4u);
  ASSERT_EQ(pods.size(), 4u);
  EXPECT_EQ(PodFactory::processDirectory(pods, CPU, "pod", tree.cgroup("cpu,cpuacct/kubepods/pod5d6e"), 0), 0u)
      << "a directory at depth 0 is never a pod";
  // A pod directory under another controller merges into the existing Pod with the same name
  // rather than adding one.
  PodFactory::addPod(pods, tree.cgroup("pids/kubepods/burstable/pod0f3a-77b1"), PIDS);
  ASSERT_EQ(pods.size(), 4u) << "the same directory name under another controller is the same pod";
  for (const auto& pod : pods) {
    if (pod.GetCGroupPodID() == "pod0f3a-77b1") {
      EXPECT_EQ(pod.GetLocations().size(), 2u);
      // The container ids are the names of the container directories, c1 and c2.
      EXPECT_EQ(pod.GetPodContainerIDs(), (std::set<std::string>{"c1", "c2"}));
    }
  }
}

}  // namespace
