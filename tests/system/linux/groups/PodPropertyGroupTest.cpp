// The "Pod_Properties" group in its three modes, with pod discovery handed in
// as a list and the fake kubectl on PATH printing the fixture pod list;
// cycles on the clock seam.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "support/ClockOverride.h"
#include "support/FakeTools.h"
#include "support/GroupCycles.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/docker/CGroupTree.h"
#include "system/linux/groups/PodPropertyGroup.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using Common::Logging::debug;
using Common::Logging::fine;
using GroupTest::PropertyColumn;
using GroupTest::Record;
using GroupTest::RunCycle;
using nlohmann::json;
using System::Groups::PodPropertyGroup;
using TestSupport::ClockOverride;
using TestSupport::FakeTools;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// Of these ids, the fixture pod list gives WEB_0 the name web-0 and PENDING the name pending-1.
// ETCD and ETCD_HASH both lead to the pod etcd-node-1, which is why that name appears twice in the
// all-mode test.
const std::string WEB_0 = "0f3a77b12c4d4e5f8a9b0c1d2e3f4a5b";
const std::string ETCD = "5e1d0c2a7b3f4a11b2c3d4e5f6a7b8c9";
const std::string ETCD_HASH = "9c2b4e17d0aa4c1e9f005e5e5e5e5e5e";
const std::string PENDING = "7a7a0002111142228333944455556666";

// Members are built in declaration order. dir comes before tools, which writes into it. The mode
// variable is set before group, so the group's constructor already sees it. The kubectl output is
// chosen in the body, which is before any cycle runs the tool.
struct Fixture {
  explicit Fixture(std::optional<std::string> mode) : mode(System::Groups::XKT_POD_PROPERTIES_COLLECT_ENV_VAR, mode) {
    tools.Output("kubectl", "kubectl-pods.json");
  }
  TempDir dir;
  // The clock stays fixed unless Cycle is given a duration, so each test steps time explicitly.
  ClockOverride clock{time_from_string("2026-12-13 10:00:30")};
  FakeTools tools{dir, {"kubectl"}};
  ScopedEnv mode;
  // The discovery lambda reads this member on every cycle through the captured this. A test can
  // change the pod set between cycles by assigning it.
  std::vector<std::string> discovered;
  // The 60 s interval is what makes a later record carry an interval of 60000.
  PodPropertyGroup group{seconds(60), "Pod_Properties", "pods", false, [this] { return discovered; }};

  // A test passes seconds(60) to move one interval forward. Passing zero runs a cycle at the
  // current clock.
  json Cycle(boost::posix_time::time_duration after = seconds(0)) {
    return GroupTest::SentRecords(group, clock, after);
  }
};

TEST(PodPropertyGroup, HostModeSendsNewPodsAndRunsTheToolOnlyForThem) {
  Fixture f(std::nullopt);
  f.discovered = {PENDING, WEB_0, ETCD_HASH};
  LogCapture capture(fine);

  const json first = f.Cycle();
  EXPECT_EQ(PropertyColumn(first, "Container_ID"), (std::vector<std::string>{WEB_0, PENDING, ETCD_HASH}));
  EXPECT_EQ(first.at(0), Record("Pod_Properties", 0, 60000, json::array(),
                                {{"Container_ID", WEB_0},
                                 {"Name", "web-0"},
                                 {"Namespace", "shop"},
                                 {"State", "Running"},
                                 {"Qos_Class", "Burstable"},
                                 {"Node_Name", "node-1"},
                                 {"CPU_Limit", "1500"},
                                 {"CPU_Request", "350"},
                                 {"Memory_Limit", "1610612736"},
                                 {"Memory_Request", "335544320"},
                                 {"Containers", "c1a9e0, crio://5b1de, sha-docker://d3"},
                                 {"new_data", "true"}}));
  EXPECT_EQ(PropertyColumn(first, "Name"), (std::vector<std::string>{"web-0", "pending-1", "etcd-node-1"}));
  // One tool run covers all three new pods.
  EXPECT_EQ(f.tools.Runs("kubectl"), 1U);
  EXPECT_EQ(capture.Count(debug, "Updating pod metadata"), 1U);

  // The same pods a minute later are not new, so nothing is sent and kubectl is not run.
  EXPECT_TRUE(f.Cycle(seconds(60)).empty());
  EXPECT_EQ(f.tools.Runs("kubectl"), 1U) << "no new pod, no run";

  // Two new pods, one run.
  f.discovered = {PENDING, WEB_0, ETCD_HASH, ETCD, "feed0001"};
  // ETCD and feed0001 are both new and share one run. Only ETCD is in the tool's list, so only it
  // is sent. feed0001 gets one debug line.
  const json next = f.Cycle(seconds(60));
  EXPECT_EQ(PropertyColumn(next, "Container_ID"), (std::vector<std::string>{ETCD}));
  EXPECT_EQ(PropertyColumn(next, "new_data"), (std::vector<std::string>{"true"}));
  // The record of a later cycle carries the 60000 ms interval.
  EXPECT_EQ(next.at(0)["interval"], 60000);
  EXPECT_EQ(f.tools.Runs("kubectl"), 2U);
  EXPECT_EQ(capture.Count(debug, "Pod metadata not available for feed0001"), 1U);

  // The pod without metadata is not looked up again until the full resend.
  EXPECT_TRUE(f.Cycle(seconds(60)).empty());
  // feed0001 counts as already looked up, so the run count stays at 2.
  EXPECT_EQ(f.tools.Runs("kubectl"), 2U);
}

TEST(PodPropertyGroup, HostModeFullResendAndDepartedPods) {
  Fixture f(std::nullopt);
  f.discovered = {WEB_0, "feed0001"};
  // Of the two discovered ids, only WEB_0 has metadata, so there is one record.
  EXPECT_EQ(f.Cycle().size(), 1U);

  // A pod leaves discovery and comes back: new again.
  f.discovered = {"feed0001"};
  // Only feed0001 remains, and it was already looked up, so no run happens.
  EXPECT_TRUE(f.Cycle(seconds(60)).empty());
  f.discovered = {WEB_0, "feed0001"};
  // WEB_0 dropped out of discovery, so its return counts as new. It is sent again after a second
  // run.
  EXPECT_EQ(PropertyColumn(f.Cycle(seconds(60)), "Container_ID"), (std::vector<std::string>{WEB_0}));
  EXPECT_EQ(f.tools.Runs("kubectl"), 2U);

  // 120 s so far; one millisecond short of the hour, then the hour.
  EXPECT_TRUE(f.Cycle(minutes(58) - milliseconds(1)).empty());
  EXPECT_EQ(f.tools.Runs("kubectl"), 2U);
  LogCapture capture(fine);
  // At exactly one hour every discovered pod is looked up again. That means a third run, WEB_0
  // resent, and feed0001's debug line again.
  const json full = f.Cycle(milliseconds(1));
  EXPECT_EQ(PropertyColumn(full, "Container_ID"), (std::vector<std::string>{WEB_0}));
  EXPECT_EQ(f.tools.Runs("kubectl"), 3U) << "the full resend looks every pod up again";
  EXPECT_EQ(capture.Count(debug, "Pod metadata not available for feed0001"), 1U);
  // The hour count restarts at the full resend, so the next minute sends nothing.
  EXPECT_TRUE(f.Cycle(seconds(60)).empty()) << "the count starts again from 0";
}

TEST(PodPropertyGroup, PodWithoutNameIsNeverSent) {
  Fixture f(std::nullopt);
  f.tools.Output("kubectl", f.dir.Write("pods.json", R"({"items":[{"metadata":{"uid":"ab-cd"}}]})").string());
  f.discovered = {"abcd"};
  EXPECT_TRUE(f.Cycle().empty());
  // The pod is looked up once but not sent, because it has no name.
  EXPECT_EQ(f.tools.Runs("kubectl"), 1U);
  EXPECT_TRUE(f.Cycle(seconds(60)).empty());
  // An unnamed pod counts as looked up, so it causes no further runs.
  EXPECT_EQ(f.tools.Runs("kubectl"), 1U);
}

TEST(PodPropertyGroup, AllModeSendsEveryPodOfTheClusterEachCycle) {
  Fixture f(std::string("all"));
  // In all mode the records come from the tool's full list, so an empty discovery still yields
  // four records.
  f.discovered = {};  // discovery plays no part
  for (int cycle = 0; cycle < 2; ++cycle) {
    const json records = f.Cycle(seconds(cycle * 60));
    // The pod with a configuration hash twice, once under each key.
    EXPECT_EQ(PropertyColumn(records, "Container_ID"), (std::vector<std::string>{WEB_0, ETCD, PENDING, ETCD_HASH}));
    EXPECT_EQ(PropertyColumn(records, "Name"),
              (std::vector<std::string>{"web-0", "etcd-node-1", "pending-1", "etcd-node-1"}));
  }
  // In all mode every cycle runs the tool, so two cycles mean two runs.
  EXPECT_EQ(f.tools.Runs("kubectl"), 2U);
}

TEST(PodPropertyGroup, NoneModeCollectsNothing) {
  Fixture f(std::string("none"));
  f.discovered = {WEB_0};
  LogCapture capture(fine);
  EXPECT_TRUE(f.Cycle().empty());
  // With collection disabled the tool is never run, even with a pod discovered.
  EXPECT_EQ(f.tools.Runs("kubectl"), 0U);
  EXPECT_TRUE(capture.Contains(
      debug, "Pod properties collection has been disabled by the environment variable 'XKT_POD_PROPERTIES_COLLECT'"));
}

TEST(PodPropertyGroup, ModeFromTheEnvironment) {
  using Mode = System::Groups::CollectionType;
  struct Row {
    std::optional<std::string> value;
    Mode mode;
    const char* why;
  };
  // The value is trimmed and compared without regard to case. Anything unrecognized, including an
  // empty or unset variable, gives HOST.
  const std::vector<Row> rows = {
      {" ALL ", Mode::ALL, "white space and case do not matter"},
      {"Host", Mode::HOST, "host by name"},
      {"None", Mode::NONE, "none by name"},
      {"disabled", Mode::HOST, "an unknown word keeps the default"},
      {"", Mode::HOST, "set but empty"},
      {std::nullopt, Mode::HOST, "not set"},
  };
  for (const auto& row : rows) {
    ScopedEnv env(System::Groups::XKT_POD_PROPERTIES_COLLECT_ENV_VAR, row.value);
    LogCapture capture(fine);
    PodPropertyGroup group(seconds(60), "Pod_Properties", "pods", false, [] { return std::vector<std::string>{}; });
    EXPECT_EQ(group.GetPodCollectionType(), row.mode) << row.why;
    // The value is logged only when the variable is set. An unset variable expects zero matching
    // lines.
    EXPECT_EQ(
        capture.Count(debug, "Environment variable 'XKT_POD_PROPERTIES_COLLECT' value: " + row.value.value_or("")),
        row.value ? 1U : 0U)
        << row.why;
  }
}

// Host mode with pod discovery over the cgroup fixture: the pods found there
// are looked up by their ids, and those the tool does not list stay silent.
TEST(PodPropertyGroup, HostModeOverPodDiscovery) {
  CGroupTest::Tree tree("pods");
  TempDir dir;
  ClockOverride clock(time_from_string("2026-12-13 10:00:30"));
  FakeTools tools(dir, {"kubectl"});
  // Here "0f3a-77b1" and "5d6e" match discovered ids. "elsewhere" matches none, so that pod is
  // never sent.
  tools.Output("kubectl", dir.Write("pods.json", R"({"items":[
      {"metadata":{"uid":"0f3a-77b1","name":"web-0","namespace":"shop"},"status":{"phase":"Running"}},
      {"metadata":{"uid":"5d6e","name":"db-0","namespace":"shop"}},
      {"metadata":{"uid":"elsewhere","name":"on-another-node","namespace":"shop"}}]})")
                              .string());
  ScopedEnv mode(System::Groups::XKT_POD_PROPERTIES_COLLECT_ENV_VAR, std::nullopt);
  PodPropertyGroup group(seconds(60), "Pod_Properties", "pods", false);
  LogCapture capture(fine);
  const json records = RunCycle(group, clock).records;
  // Records follow the tool's list order, and their ids are the uids without hyphens.
  EXPECT_EQ(PropertyColumn(records, "Container_ID"), (std::vector<std::string>{"0f3a77b1", "5d6e"}));
  EXPECT_EQ(PropertyColumn(records, "Name"), (std::vector<std::string>{"web-0", "db-0"}));
  EXPECT_EQ(tools.Runs("kubectl"), 1U);
  // 7c8d and 9a9a are discovered but absent from the tool's list. Each gets one debug line from
  // the same single run.
  EXPECT_EQ(capture.Count(debug, "Pod metadata not available for 7c8d"), 1U);
  EXPECT_EQ(capture.Count(debug, "Pod metadata not available for 9a9a"), 1U);
}

TEST(PodPropertyGroup, SendsAtStartUp) {
  ClockOverride clock(time_from_string("2026-12-13 10:00:30"));
  PodPropertyGroup group(seconds(60), "Pod_Properties", "pods", false, [] { return std::vector<std::string>{}; });
  // A freshly built group is due to send before any cycle has run.
  EXPECT_TRUE(group.IsTimeToSend());
}

}  // namespace
