// Container discovery over cgroup fixture trees and the task-to-container map.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CGroupTree.h"
#include "support/LogCapture.h"
#include "support/RunAsNobody.h"
#include "support/ScopedEnv.h"
#include "system/linux/docker/ContainerFactory.h"

namespace {

using System::Docker::Container;
using System::Docker::ContainerFactory;
using System::Utility::CGroupType;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;

using Found = std::map<std::string, std::map<CGroupType, std::string>>;

// Keys each container by its id with its controller-to-path map. emplace refuses an id that is
// already present, so a duplicate fails the expectation and the first record's locations stay.
// Comparing the result with an expected map therefore also catches two records that should have
// been merged.
Found FoundOf(const std::vector<Container>& containers) {
  Found found;
  for (const auto& container : containers) {
    EXPECT_TRUE(found.emplace(container.GetContainerID(), container.GetLocations()).second)
        << "ids are unique: " << container.GetContainerID();
  }
  return found;
}

// Keeps only the ids, for tests that ask which containers were found and not where. Duplicates
// collapse here without notice, unlike in FoundOf.
std::set<std::string> IdsOf(const std::vector<Container>& containers) {
  std::set<std::string> ids;
  for (const auto& container : containers) {
    ids.insert(container.GetContainerID());
  }
  return ids;
}

// Expects each container leaf of the "host" fixture exactly once, with the paths of every
// controller it appears under merged into one record.
TEST(ContainerFactory, FindsEveryLeafOnceWithItsLocations) {
  CGroupTest::Tree tree("host");
  // Location map of a container whose relative path exists under all four controller directories;
  // the Memory entry uses the fixture's MEMORY directory.
  const auto all = [&](const std::string& relative) {
    return std::map<CGroupType, std::string>{{CGroupType::CPU, tree.cgroup("cpu,cpuacct/" + relative)},
                                             {CGroupType::Memory, tree.cgroup("MEMORY/" + relative)},
                                             {CGroupType::IO, tree.cgroup("blkio/" + relative)},
                                             {CGroupType::Pids, tree.cgroup("pids/" + relative)}};
  };
  // Shared parent of ddd444 and eee555, which exist only under blkio, so each gets a single IO
  // location.
  const std::string besteffortSlice = "kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod7a8b.slice/";
  const Found expected = {
      {"aaa111", all("docker/aaa111")},
      {"ccc333", all("kubepods/burstable/pod0a1b-2c3d/ccc333")},
      // An empty quality-of-service directory is a leaf like any other.
      {"besteffort", {{CGroupType::Memory, tree.cgroup("MEMORY/kubepods/besteffort")}}},
      // docker-abc.scope under one controller and abc under another.
      {"abc",
       {{CGroupType::CPU,
         tree.cgroup("cpu,cpuacct/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod5e6f.slice/"
                     "docker-abc.scope")},
        {CGroupType::Pids, tree.cgroup("pids/docker/abc")}}},
      {"ddd444", {{CGroupType::IO, tree.cgroup("blkio/" + besteffortSlice + "cri-containerd-ddd444.scope")}}},
      {"eee555", {{CGroupType::IO, tree.cgroup("blkio/" + besteffortSlice + "crio-eee555.scope")}}},
      // A top directory whose name holds the Kubernetes root.
      {"hhh888", {{CGroupType::Memory, tree.cgroup("MEMORY/kubepods-besteffort/pod9c0d/hhh888")}}},
  };
  // Capturing from fine also records debug lines (fine ranks below debug), so both the root lines
  // and the per-directory fine lines are available.
  LogCapture capture(Common::Logging::fine);
  const auto containers = ContainerFactory::GetAllContainers();
  EXPECT_EQ(FoundOf(containers), expected) << "docker.service, docker-ce and the systemd hierarchy are not walked";
  // With no environment override the two roots are kubepods and docker, and each is reported once
  // at debug level.
  const auto debugs = capture.Texts(Common::Logging::debug);
  EXPECT_NE(std::find(debugs.begin(), debugs.end(), "K8S cgroup root for container collection: kubepods"),
            debugs.end());
  EXPECT_NE(std::find(debugs.begin(), debugs.end(), "Container runtime cgroup root for container collection: docker"),
            debugs.end());
  // The fine line shows the directory name docker-abc.scope while the id is abc, and a
  // quality-of-service directory such as burstable is processed on the way to its pods.
  EXPECT_TRUE(capture.Contains(Common::Logging::fine, "Found container: docker-abc.scope"));
  EXPECT_TRUE(capture.Contains(Common::Logging::fine, "Container directory processing for: burstable"));
  EXPECT_TRUE(capture.Contains(Common::Logging::fine, "Container cgroup ID: aaa111"));
}

// Each block sets variables only for its own scope. The factory rereads the roots on every call,
// so each later block starts from the default again.
TEST(ContainerFactory, RootsComeFromTheEnvironmentOnEveryCall) {
  CGroupTest::Tree tree("host");
  {
    // An empty Kubernetes root matches every top directory. That brings in fff666, which the
    // default roots miss and the third block finds under docker.service.
    ScopedEnv k8s("XKT_K8S_CONTAINER_CGROUP_ROOT", "");
    EXPECT_EQ(IdsOf(ContainerFactory::GetAllContainers()),
              (std::set<std::string>{"aaa111", "abc", "besteffort", "ccc333", "ddd444", "eee555", "fff666", "hhh888"}))
        << "an empty Kubernetes root matches every top directory";
  }
  {
    // An empty runtime root matches no top directory. aaa111 lives only under docker and vanishes,
    // while abc stays through its kubepods scope directory.
    ScopedEnv runtime("XKT_CONTAINER_RUNTIME_CGROUP_ROOT", "");
    LogCapture capture(Common::Logging::debug);
    EXPECT_EQ(IdsOf(ContainerFactory::GetAllContainers()),
              (std::set<std::string>{"abc", "besteffort", "ccc333", "ddd444", "eee555", "hhh888"}))
        << "an empty runtime root matches no top directory";
    // The debug line shows that the variable is read and reported even when its value is empty.
    EXPECT_TRUE(
        capture.Contains(Common::Logging::debug, "Environment variable 'XKT_CONTAINER_RUNTIME_CGROUP_ROOT' value: "));
  }
  {
    // Runtime root docker.service with a Kubernetes root that matches nothing leaves only the
    // container below docker.service.
    ScopedEnv runtime("XKT_CONTAINER_RUNTIME_CGROUP_ROOT", "docker.service");
    ScopedEnv k8s("XKT_K8S_CONTAINER_CGROUP_ROOT", "nothing");
    EXPECT_EQ(IdsOf(ContainerFactory::GetAllContainers()), std::set<std::string>{"fff666"});
  }
}

// Ids come from the last path part: the lower-case runtime prefixes docker-, cri-containerd- and
// crio-, and the suffixes .scope and .slice, are removed, then every character that is not a
// letter or digit is dropped. For example, "pod_1.2-3" gives "pod123", and "Docker-AB.Scope" keeps
// all its letters because the match is case-sensitive.
TEST(ContainerFactory, ContainerIds) {
  struct Case {
    const char* directory;
    const char* id;
  };
  const std::vector<Case> cases = {
      {"/x/docker-0a1b2c.scope", "0a1b2c"},
      {"/x/0a1b2c", "0a1b2c"},
      {"/x/cri-containerd-0a1b2c.scope", "0a1b2c"},
      {"/x/crio-0a1b2c.scope", "0a1b2c"},
      {"/x/besteffort", "besteffort"},
      {"/x/pod_1.2-3", "pod123"},
      {"/x/Docker-AB.Scope", "DockerABScope"},
      {"/x/kubepods-pod1.slice", "kubepodspod1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainerFactory::ContainerID(c.directory), c.id) << c.directory;
  }
}

// The list is merged by id. The first add creates abc with Memory /m/docker-abc.scope.
// processDirectory then gives abc a Pids path and appends aaa111. The second add replaces abc's
// Memory path, since the controller key is the same.
TEST(ContainerFactory, ProcessDirectoryAndAddContainerExtendAList) {
  CGroupTest::Tree tree("host");
  std::vector<Container> containers;
  ContainerFactory::addContainer(containers, "/m/docker-abc.scope", CGroupType::Memory);
  ContainerFactory::processDirectory(containers, CGroupType::Pids, tree.cgroup("pids/docker"));
  ContainerFactory::addContainer(containers, "/m/abc", CGroupType::Memory);
  EXPECT_EQ(FoundOf(containers),
            (Found{{"abc", {{CGroupType::Memory, "/m/abc"}, {CGroupType::Pids, tree.cgroup("pids/docker/abc")}}},
                   {"aaa111", {{CGroupType::Pids, tree.cgroup("pids/docker/aaa111")}}}}))
      << "a later path of the same controller replaces the earlier one";
  EXPECT_EQ(containers.front().GetContainerID(), "abc") << "a record keeps the place of its first sighting";

  // A directory with no subdirectories is registered itself, under the id of its own name.
  std::vector<Container> leaf;
  ContainerFactory::processDirectory(leaf, CGroupType::CPU, tree.cgroup("cpu,cpuacct/docker/aaa111"));
  EXPECT_EQ(IdsOf(leaf), std::set<std::string>{"aaa111"}) << "a directory without subdirectories is itself one";
}

// The task map sends each pid text to one container id. Which of ccc333 and abc is walked first is
// read from GetAllContainers, not assumed.
TEST(ContainerFactory, TaskMapTrimsSkipsBlanksAndKeepsTheFirstOwner) {
  CGroupTest::Tree tree("host");
  // ccc333 lists " 12 ", "13" and an empty line; abc lists 12, 101, 200.
  std::string firstOfTwelve;
  for (const auto& container : ContainerFactory::GetAllContainers()) {
    if (container.GetContainerID() == "ccc333" || container.GetContainerID() == "abc") {
      firstOfTwelve = container.GetContainerID();
      break;
    }
  }
  // " 12 " is trimmed to "12", so both containers claim that key and the first one walked keeps
  // it. The blank line adds no entry.
  const std::map<std::string, std::string> expected = {{"100", "aaa111"}, {"300", "aaa111"}, {"12", firstOfTwelve},
                                                       {"13", "ccc333"},  {"101", "abc"},    {"200", "abc"}};
  EXPECT_EQ(ContainerFactory::GetPidToContainerIdMap(), expected);

  // Ids longer than eight characters, or holding a zero byte, take the
  // text-sorted path; the first owner still wins.
  tree.temp().Write("prefix/sys/fs/cgroup/pids/kubepods/burstable/pod0a1b-2c3d/ccc333/tasks",
                    std::string("123456789\n7\n1\0x\n", 16));
  // The explicit length 16 keeps the zero byte inside the string. "1\0x" and "1" are therefore
  // different keys, and abc keeps "1" because only abc lists it.
  tree.temp().Write("prefix/sys/fs/cgroup/pids/docker/abc/tasks", std::string("123456789\n1\0x\n1\n", 16));
  // Used only in the failure message, to name the container that lost the shared ids.
  const std::string other = firstOfTwelve == "abc" ? "ccc333" : "abc";
  const std::map<std::string, std::string> longIds = {
      {"100", "aaa111"}, {"300", "aaa111"}, {"123456789", firstOfTwelve}, {std::string("1\0x", 3), firstOfTwelve},
      {"7", "ccc333"},   {"1", "abc"}};
  EXPECT_EQ(ContainerFactory::GetPidToContainerIdMap(), longIds) << "the other container is " << other;
}

// The map as the plain rule builds it: every container in discovery order,
// every trimmed non-blank piece of its tasks file, the first owner kept.
std::map<std::string, std::string> PlainTaskMap() {
  std::map<std::string, std::string> map;
  for (const auto& container : ContainerFactory::GetAllContainers()) {
    for (std::string task : container.GetContainerTasks()) {
      // The set is the C-locale whitespace set, and a piece made only of it, or an empty one, adds
      // nothing.
      const auto first = task.find_first_not_of(" \t\n\r\v\f");
      if (first == std::string::npos) {
        continue;
      }
      // The length is last minus first plus one. For " 100\r", first is 1 and last is 3, which
      // gives "100".
      task = task.substr(first, task.find_last_not_of(" \t\n\r\v\f") - first + 1);
      // emplace leaves an existing key alone, so the container met first keeps a shared pid.
      map.emplace(task, container.GetContainerID());
    }
  }
  return map;
}

TEST(ContainerFactory, LinksDeepTreesAndOddTaskTextsMatchThePlainRule) {
  CGroupTest::Tree tree("host");
  namespace fs = std::filesystem;
  // A linked directory counts (links are followed); links to a file or to
  // nothing do not.
  const fs::path outside = tree.temp().Write("outside/lll999/tasks", "500\n").parent_path();
  // Only this directory link should yield a container, lll999, located at the link's own path
  // rather than its target. The file link and the dangling link below must not yield one.
  fs::create_directory_symlink(outside, tree.cgroup("pids/docker/lll999"));
  fs::create_symlink(tree.temp().Write("outside/file", ""), tree.cgroup("pids/docker/file"));
  fs::create_symlink(tree.temp().path() / "nowhere", tree.cgroup("pids/docker/dangling"));
  // Deeper than a walk keeps directories open.
  std::string deep = "pids/docker";
  // Forty nested levels d0 to d39 put zzz777 forty-two directories below the pids mount.
  for (int level = 0; level < 40; ++level) {
    deep += "/d" + std::to_string(level);
  }
  tree.temp().Write("prefix/sys/fs/cgroup/" + deep + "/zzz777/tasks", "600\n500\n");
  // Carriage returns, tabs, vertical tabs, blank lines, no final line feed,
  // and ids shared with other containers.
  tree.temp().Write("prefix/sys/fs/cgroup/pids/docker/aaa111/tasks", " 100\r\n\t300\v\n\n\f\n600 \n13\n 999");

  const auto containers = ContainerFactory::GetAllContainers();
  const auto found = FoundOf(containers);
  EXPECT_EQ(found.at("lll999").at(CGroupType::Pids), tree.cgroup("pids/docker/lll999"));
  EXPECT_EQ(found.at("zzz777").at(CGroupType::Pids), tree.cgroup(deep + "/zzz777"));
  EXPECT_EQ(found.count("file") + found.count("dangling"), 0u);

  const auto map = ContainerFactory::GetPidToContainerIdMap();
  // The factory must agree with the plain rule, whatever mix of whitespace the files hold.
  EXPECT_EQ(map, PlainTaskMap());
  EXPECT_EQ(map.at("999"), "aaa111");
  // 500 is listed by both lll999 and zzz777, yet it gets one entry.
  EXPECT_EQ(map.count("500"), 1u);
  EXPECT_EQ(map.count(""), 0u);
}

TEST(ContainerFactory, NoCgroupV1MountFindsNothing) {
  CGroupTest::Tree tree("host");
  // A mount table with only a cgroup2 line offers no v1 controller to walk.
  tree.temp().Write("prefix/proc/1/mounts", "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n");
  LogCapture capture(Common::Logging::fine);
  EXPECT_TRUE(ContainerFactory::GetAllContainers().empty());
  std::vector<std::string> texts;
  for (const auto& text : capture.AllTexts()) {
    // rfind with position 0 is a starts-with test.
    if (text.rfind("Environment variable 'XKT_FS_PREFIX'", 0) != 0) {  // the prefix helper's own line
      texts.push_back(text);
    }
  }
  // Only the two root lines remain: no container line is logged when no mount is walked.
  EXPECT_EQ(texts, (std::vector<std::string>{"K8S cgroup root for container collection: kubepods",
                                             "Container runtime cgroup root for container collection: docker"}));
  EXPECT_TRUE(ContainerFactory::GetPidToContainerIdMap().empty());
}

TEST(ContainerFactory, MissingMountPointIsSkippedSilently) {
  CGroupTest::Tree tree("host");
  // Without the CPU mount directory, the other controllers are still walked.
  std::filesystem::remove_all(tree.cgroup("cpu,cpuacct"));
  LogCapture capture(Common::Logging::debug);
  const auto found = FoundOf(ContainerFactory::GetAllContainers());
  EXPECT_EQ(found.count("aaa111"), 1u);
  EXPECT_EQ(found.at("aaa111").count(CGroupType::CPU), 0u);
  // The missing mount point is skipped without an error line.
  EXPECT_TRUE(capture.Texts(Common::Logging::error).empty());
}

TEST(ContainerFactory, AnUnlistableDirectoryEndsTheWalkAndKeepsTheFinds) {
  CGroupTest::Tree tree("host");
  // A directory below the last controller (Pids) that only root may list;
  // the walk runs in a child that has given up root.
  std::filesystem::permissions(tree.temp().path(), std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_exec);
  const std::string guarded = tree.cgroup("pids/kubepods/guarded");
  ASSERT_EQ(::mkdir(guarded.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((guarded + "/inner").c_str(), 0700), 0);
  (void)System::Docker::CGroupLocations();  // looked up by root, before the child starts

  // The lambda runs in a child that has given up root; its report of ids and error lines comes
  // back as text, or empty if the child did not end normally.
  const auto output = TestSupport::OutputAsNobody([] {
    LogCapture capture(Common::Logging::debug);
    std::string report;
    for (const auto& container : ContainerFactory::GetAllContainers()) {
      report += container.GetContainerID() + "\n";
    }
    for (const auto& text : capture.Texts(Common::Logging::error)) {
      report += "error:" + text + "\n";
    }
    return report;
  });
  ASSERT_TRUE(output.has_value()) << "the walk as nobody did not end normally";
  const std::string& report = *output;

  // The walk's failure is logged once as an error whose exception text carries the system's
  // "Permission denied".
  EXPECT_NE(report.find("error:Exception occurred determining cgroup paths for containers. Exception: "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Permission denied"), std::string::npos) << report;
  // Containers already collected under earlier controllers survive the failure under Pids.
  for (const char* id : {"aaa111\n", "ccc333\n", "abc\n", "besteffort\n", "ddd444\n", "eee555\n", "hhh888\n"}) {
    EXPECT_NE(report.find(id), std::string::npos) << "found under CPU, Memory or IO before the error: " << id << report;
  }
}

}  // namespace
