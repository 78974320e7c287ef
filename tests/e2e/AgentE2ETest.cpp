// The built agent end to end against a real ZooKeeper server and the
// Kafka-protocol test broker: GUID, heartbeats, run time, reconfiguration,
// lost ZooKeeper, termination signals, the unhandled-failure exit and the
// data buffer through a broker outage.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentHarness.h"
#include "peers/Peers.h"
#include "support/FakeTools.h"
#include "support/HostSnapshots.h"
#include "support/ScopedEnv.h"
#include "support/SmallTmpfs.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using E2E::Agent;
using E2E::Configuration;
using E2E::Payloads;
using E2E::WaitForRecord;
using nlohmann::json;
using TestPeers::ConsumeRecords;
using TestPeers::KafkaTestBroker;
using TestPeers::ZkAdmin;
using TestPeers::ZooKeeperServer;
using TestSupport::TempDir;

const json CPU_GROUPS = json::array({{{"GroupName", "CPU"}, {"CollectionIntervalMS", 60000}}});

namespace fs = std::filesystem;

// Seconds since the epoch of a heartbeat's "timestamp" ("2024-03-05 10:00:00
// UTC"); -1 when it is not one.
std::int64_t HeartbeatSeconds(const json& beat) {
  std::tm fields{};
  std::istringstream text(beat.value("timestamp", ""));
  text >> std::get_time(&fields, "%Y-%m-%d %H:%M:%S");
  return text.fail() ? -1 : static_cast<std::int64_t>(::timegm(&fields));
}

TEST(AgentE2E, GuidIsMadeKeptAndSentWithHeartbeats) {
  TempDir temp;
  E2E::Peers peers(temp, {{"Heartbeat"}, {"hb"}, {"metrics"}});
  auto& [zk, broker, admin] = peers;

  // The producer holds a message up to 2 s before it sends it and is not
  // flushed at shutdown: each run lasts until the heartbeats it is to show
  // have arrived, however long a busy machine takes to send them.
  std::string guid;
  {
    // No collector node yet: heartbeats only, on the default topic.
    Agent agent(temp, {});
    const auto first = Payloads(ConsumeRecords(broker.Bootstrap(), "Heartbeat", 1, 60s));
    ASSERT_EQ(first.size(), 1u) << agent.Output();
    guid = E2E::GuidOf(temp.path() / "conf");
    ASSERT_FALSE(guid.empty()) << TestSupport::ReadFile(temp.path() / "conf/guid.properties");
    EXPECT_EQ(first[0]["guid"], guid);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
  }

  admin.Assign(E2E::ROOT, guid, "Production", Configuration("metrics", "hb", 1, json::array()).dump());
  Agent agent(temp, {});
  const auto beats = Payloads(ConsumeRecords(broker.Bootstrap(), "hb", 5, 60s));
  ASSERT_EQ(beats.size(), 5u) << agent.Output();
  EXPECT_EQ(E2E::GuidOf(temp.path() / "conf"), guid) << "the GUID is kept";
  for (const auto& beat : beats) {
    EXPECT_EQ(beat["guid"], guid);
    EXPECT_EQ(beat["config"], "Production");
    EXPECT_EQ(beat["heartbeat_interval"], 1);
    EXPECT_EQ(beat["version"], "2.24.1");
  }
  // One a second by the agent's own clock (stamped in whole seconds): five
  // span four seconds and a little, where a heartbeat every two seconds
  // would span eight.
  const auto span = HeartbeatSeconds(beats.back()) - HeartbeatSeconds(beats.front());
  EXPECT_GE(HeartbeatSeconds(beats.front()), 0) << beats.front();
  EXPECT_LE(span, 6) << beats.front() << "\n" << beats.back();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
}

// A real process that any user can start, renamed as any process may
// rename itself (prctl PR_SET_NAME); killed and reaped when the object goes.
class RenamedProcess {
 public:
  explicit RenamedProcess(const char* name) {
    m_pid = ::fork();
    if (m_pid == 0) {
      ::prctl(PR_SET_NAME, name, 0, 0, 0);
      for (;;) {
        ::pause();
      }
    }
    const std::string comm = "/proc/" + std::to_string(m_pid) + "/comm";
    TestSupport::WaitFor([&] { return TestSupport::ReadFile(comm) == std::string(name) + "\n"; }, 5s, 1ms);
  }
  ~RenamedProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  RenamedProcess(const RenamedProcess&) = delete;
  RenamedProcess& operator=(const RenamedProcess&) = delete;
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = 0;
};

bool HasProperty(const json& record, const std::string& name, const std::string& value) {
  for (const auto& property : record["properties"]) {
    if (property["property_name"] == name && property["property_value"] == value) {
      return true;
    }
  }
  return false;
}

// Real send timings: the send thread's first pass comes about 100 s after
// the first connection, so this test runs for about two to three minutes.
// Process data with "Command" workloads runs beside the CPU group at 5 s
// (interval validation off) over the real /proc, where a process of the test
// is named "<Multi>": that one record is left out, and the workload records
// of every other command reach the broker.
TEST(AgentE2E, CpuRecordsArriveAtTheRealSendPass) {
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, "0f8fad5b-d9cb-469f-a165-70867728950e");
  auto& [zk, broker, admin] = peers;
  TestSupport::ScopedEnv validation("NO_INTERVAL_VALIDATION", "1");
  RenamedProcess multi("<Multi>");
  // Every process record folds into one small-process record (under 1000 s
  // of CPU time an interval), so that the topic stays small; the workload
  // messages are built before that fold.
  json groups = json::array({{{"GroupName", "CPU"}, {"CollectionIntervalMS", 60000}, {"HiRes", "true"}},
                             {{"GroupName", "Process_Data"},
                              {"CollectionIntervalMS", 5000},
                              {"Workloads", "Command"},
                              {"ReductionCpu", "true"},
                              {"ReductionCpuValue", 1000}}});
  json configuration = Configuration("metrics", "hb", 60, groups);
  configuration["HiResIntervalMS"] = 5000;
  admin.Assign(E2E::ROOT, "0f8fad5b-d9cb-469f-a165-70867728950e", "Cpu", configuration.dump());

  // A statistics interval that would switch the statistics off is not used:
  // sending waits for them to show a broker up.
  temp.Write("conf/kafka.properties", "statistics.interval.ms=0\n");

  Agent agent(temp, {"-s", "debug"});
  const auto records = Payloads(ConsumeRecords(broker.Bootstrap(), "metrics", 1, 200s));
  const auto arrived = std::chrono::steady_clock::now() - agent.Started();
  ASSERT_FALSE(records.empty()) << agent.Output();
  EXPECT_GE(arrived, 90s) << "nothing is produced before the first send pass";
  const auto cpu = WaitForRecord(
      broker.Bootstrap(), "metrics",
      [](const json& r) { return r["groupName"] == "CPU_Summary" || r["groupName"] == "CPU_By_Processor"; }, 30s);
  ASSERT_TRUE(cpu.has_value()) << agent.Output();
  const auto& record = *cpu;
  EXPECT_EQ(record["guid"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_TRUE(record.contains("timestamp"));
  // The agent's own command is one workload of the host.
  const auto workload = WaitForRecord(
      broker.Bootstrap(), "metrics",
      [](const json& r) { return r["groupName"] == "Workload" && HasProperty(r, "Resource", "darnu-collector"); }, 30s);
  EXPECT_TRUE(workload.has_value()) << agent.Output();
  // The records of one command fold into one; when another run of this test
  // on the same host has a "<Multi>" process too, the folded record stands
  // for several processes and names none (PID -1).
  const std::string output = agent.Output();
  const auto reason = output.find(
      " left out of the workload messages. Reason: Multi field cannot be used in workload identifiers\n");
  ASSERT_NE(reason, std::string::npos) << output;
  const auto line = output.rfind("Record with PID ", reason);
  ASSERT_NE(line, std::string::npos) << output;
  const std::string pid = output.substr(line + 16, reason - line - 16);
  EXPECT_TRUE(pid == std::to_string(multi.Pid()) || pid == "-1") << pid;
  EXPECT_FALSE(agent.Logged("Failed to create workloads for process data"));
  EXPECT_TRUE(agent.Logged("Warning: The Kafka configuration property statistics.interval.ms is not set to 0: "))
      << agent.Output();
  EXPECT_TRUE(
      agent.Logged("Added group CPU to metric scheduler. Data being sent on topic metrics at a rate of "
                   "00:01:00"));
  EXPECT_TRUE(
      agent.Logged("Added group CPU to metric scheduler. Data being sent on topic metrics at a rate of "
                   "00:00:05"))
      << "the high-resolution twin";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

bool HasPlugin(const json& heartbeat, const std::string& name, const std::string& state) {
  if (!heartbeat.contains("plugins") || !heartbeat["plugins"].is_array()) {
    return false;
  }
  const auto& plugins = heartbeat["plugins"];
  return std::find(plugins.begin(), plugins.end(), json{{"name", name}, {"state", state}}) != plugins.end();
}

// A plug-in definition dropped into the definition directory is picked up by
// the monitor's first scan, its records go out at the real send pass (about
// 100 s) and its state rides on the heartbeats; once its definition is gone,
// the next scan (60 s period) drops its group and its heartbeat entry.
TEST(AgentE2E, PluginDefinitionAddsAndRemovesItsGroup) {
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, "0f8fad5b-d9cb-469f-a165-70867728950e");
  auto& [zk, broker, admin] = peers;
  E2E::InstallPlugin(temp, "load",
                     "echo '{\"groupName\": \"Load\", \"metrics\": [{\"metricName\": \"avg\", \"value\": 1.5}]}'\n");
  admin.Assign(
      E2E::ROOT, "0f8fad5b-d9cb-469f-a165-70867728950e", "Plugins",
      Configuration("metrics", "hb", 1, json::array({{{"GroupName", "Plugin"}, {"CollectionIntervalMS", 60000}}}))
          .dump());

  Agent agent(temp, {"-s", "debug"});
  ASSERT_TRUE(agent.WaitLogged(
      "Added group load to metric scheduler. Data being sent on topic metrics at a rate of 00:01:00", 60s))
      << agent.Output();
  const auto record = WaitForRecord(
      broker.Bootstrap(), "metrics", [](const json& r) { return r.value("groupName", "") == "Load"; }, 200s);
  ASSERT_TRUE(record.has_value()) << agent.Output();
  EXPECT_EQ((*record)["guid"], "0f8fad5b-d9cb-469f-a165-70867728950e") << *record;
  EXPECT_EQ((*record)["metrics"], json::parse(R"([{"metricName": "avg", "value": 1.5}])")) << *record;
  EXPECT_TRUE(WaitForRecord(
      broker.Bootstrap(), "hb", [](const json& b) { return HasPlugin(b, "load", "RUNNING"); }, 30s))
      << "the plug-in's state rides on the heartbeat";

  const std::string reconfigured = "The zookeeper or plugin configuration has changed. Reconfiguring collector.";
  const std::size_t before = agent.Count(reconfigured);
  fs::remove(temp.path() / "conf" / "plugin" / "definitions.d" / "load.json");
  ASSERT_TRUE(TestSupport::WaitFor([&] { return agent.Count(reconfigured) > before; }, 90s, 50ms)) << agent.Output();
  // Heartbeats go out every second; the last ones name no plug-in.
  const auto named = [](const json& beat) { return beat["plugins"] != json::array(); };
  std::vector<json> beats;
  EXPECT_TRUE(TestSupport::WaitFor(
      [&] {
        beats = Payloads(ConsumeRecords(broker.Bootstrap(), "hb", std::numeric_limits<std::size_t>::max(), 3s));
        const auto lastNamed = std::find_if(beats.rbegin(), beats.rend(), named);
        return lastNamed != beats.rend() && lastNamed - beats.rbegin() >= 3;
      },
      30s))
      << (beats.empty() ? json() : beats.back());
  EXPECT_EQ(agent.Count("Added group load to metric scheduler."), 1u) << "not rebuilt after the removal";
  const std::string output = agent.Output();
  const auto removal = output.rfind(reconfigured);
  EXPECT_EQ(output.find("Time to send group load", removal), std::string::npos) << "the group no longer runs\n"
                                                                                << output.substr(removal);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

TEST(AgentE2E, RewrittenConfigurationRebuildsGroupsAndSendsAHeartbeatAtOnce) {
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, "0f8fad5b-d9cb-469f-a165-70867728950e");
  auto& [zk, broker, admin] = peers;
  admin.Assign(E2E::ROOT, "0f8fad5b-d9cb-469f-a165-70867728950e", "Main",
               Configuration("metrics", "hb", 300, CPU_GROUPS).dump());

  Agent agent(temp, {"-s", "debug"});
  ASSERT_TRUE(agent.WaitLogged("Sent Heartbeat", 60s)) << agent.Output();
  EXPECT_EQ(agent.Count("Added group CPU to metric scheduler."), 1u);
  // Reconfiguring replaces the producer, and what the old one still held is
  // dropped: the first heartbeat must have left before the change.
  ASSERT_EQ(ConsumeRecords(broker.Bootstrap(), "hb", 1, 30s).size(), 1u) << agent.Output();

  admin.Set(E2E::ROOT + "/configs/Main", Configuration("metrics", "hb", 200, CPU_GROUPS).dump());
  const auto beats = Payloads(ConsumeRecords(broker.Bootstrap(), "hb", 2, 30s));
  ASSERT_EQ(beats.size(), 2u) << agent.Output();
  EXPECT_EQ(beats[0]["heartbeat_interval"], 300);
  EXPECT_EQ(beats[1]["heartbeat_interval"], 200) << "the new configuration's heartbeat goes out at once";
  EXPECT_EQ(agent.Lines("Info: The zookeeper or plugin configuration has changed. Reconfiguring collector.").size(),
            1u);
  EXPECT_EQ(agent.Count("Added group CPU to metric scheduler."), 2u) << "the groups are built anew";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

// Nodes replaced by deleting and creating them again, and a reassignment to
// a copy with the same text: after each step the agent runs the current
// text, and its heartbeats name the node it follows. Heartbeat intervals
// tell the configurations apart.
TEST(AgentE2E, ReplacedNodesAreFollowedAndHeartbeatsNameTheAssignedNode) {
  const std::string guid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string collector = E2E::ROOT + "/collectors/" + guid;
  const std::string main = E2E::ROOT + "/configs/Main";
  const std::string other = E2E::ROOT + "/configs/Other";
  const std::string copy = E2E::ROOT + "/configs/Copy";
  const auto text = [](unsigned interval) { return Configuration("metrics", "hb", interval, json::array()).dump(); };
  const auto assignment = [](const std::string& path) { return json{{"configuration", path}}.dump(); };
  const std::string reconfiguring = "Info: The zookeeper or plugin configuration has changed. Reconfiguring collector.";

  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, guid);
  auto& [zk, broker, admin] = peers;
  admin.Assign(E2E::ROOT, guid, "Main", text(1));
  admin.Create(other, text(3) + " ");

  Agent agent(temp, {"-s", "debug"});
  const auto heartbeat = [&](const std::string& name, unsigned interval) {
    return WaitForRecord(
               broker.Bootstrap(), "hb",
               [&](const json& beat) { return beat["config"] == name && beat["heartbeat_interval"] == interval; }, 30s)
        .has_value();
  };
  ASSERT_TRUE(heartbeat("Main", 1)) << agent.Output();

  struct Step {
    std::function<void()> act;
    std::string config;
    unsigned interval;
    std::size_t reconfigurations;  // since the start
    const char* reason;
  };
  const Step steps[] = {
      {[&] {
         admin.Delete(main);
         ASSERT_TRUE(agent.WaitLogged("The znode " + main + " was deleted", 30s)) << agent.Output();
         admin.Create(main, text(2));
       },
       "Main", 2, 1, "configuration node deleted and created again"},
      {[&] { admin.Set(main, text(3)); }, "Main", 3, 2, "the new node is watched"},
      {[&] {
         admin.Delete(collector);
         ASSERT_TRUE(agent.WaitLogged("The znode " + collector + " was deleted", 30s)) << agent.Output();
         admin.Create(collector, assignment(other));
       },
       "Other", 3, 3, "collector node deleted and created again"},
      {[&] { admin.Set(other, text(2)); }, "Other", 2, 4, "the configuration it names is watched"},
      {[&] {
         admin.Create(copy, text(2));
         admin.Set(collector, assignment(copy));
         ASSERT_TRUE(agent.WaitLogged("Using configuration: " + copy, 30s)) << agent.Output();
         admin.Delete(other);
       },
       "Copy", 2, 4, "a copy with the same text: no reconfiguration, the next heartbeat names it"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.reason);
    step.act();
    EXPECT_TRUE(heartbeat(step.config, step.interval)) << agent.Output();
    EXPECT_EQ(agent.Lines(reconfiguring).size(), step.reconfigurations) << agent.Output();
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

TEST(AgentE2E, LostZookeeperIsReportedOncePerHeartbeatIntervalAndReconnects) {
  TempDir temp;
  TempDir zkData;
  ZooKeeperServer zk(zkData.path());
  KafkaTestBroker broker(1, {{"hb"}, {"metrics"}});
  {
    ZkAdmin admin(zk.ConnectString());
    admin.Tree(E2E::ROOT, broker.Bootstrap());
    admin.Assign(E2E::ROOT, "0f8fad5b-d9cb-469f-a165-70867728950e", "Main",
                 Configuration("metrics", "hb", 3, CPU_GROUPS).dump());
  }
  E2E::WriteZookeeperProperties(temp, zk.ConnectString());
  temp.Write("conf/guid.properties", "GUID=0f8fad5b-d9cb-469f-a165-70867728950e\n");

  Agent agent(temp, {"-s", "debug"});
  ASSERT_TRUE(agent.WaitLogged("Sent Heartbeat", 60s)) << agent.Output();
  const std::string lostLine = "Error: Connection to zookeeper has been lost.";
  const std::size_t earlier = agent.Lines(lostLine).size();
  const auto stopped = std::chrono::steady_clock::now();
  zk.Stop();
  // Said again while the connection stays lost, but not more often than
  // once a heartbeat interval (3 s) since the server went: the time is read
  // after the lines, so that every line counted lies within it.
  ASSERT_TRUE(TestSupport::WaitFor([&] { return agent.Lines(lostLine).size() >= earlier + 3; }, 60s, 50ms))
      << agent.Output();
  const std::size_t lost = agent.Lines(lostLine).size() - earlier;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count() /
      1000.0;
  EXPECT_LE(static_cast<double>(lost), seconds / 3 + 1) << seconds << " s\n" << agent.Output();

  zk.Start();
  ZkAdmin admin(zk.ConnectString());
  admin.Set(E2E::ROOT + "/configs/Main", Configuration("metrics", "hb", 4, CPU_GROUPS).dump());
  EXPECT_TRUE(agent.WaitLogged("The zookeeper or plugin configuration has changed. Reconfiguring collector.", 60s))
      << "the session is back and its watches fire\n"
      << agent.Output();
  const std::size_t after = agent.Lines("Connection to zookeeper has been lost.").size();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(agent.Lines("Connection to zookeeper has been lost.").size(), after) << "connected again";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(60s), 0);
}

TEST(AgentE2E, TerminationWhileWaitingForABrokerListEndsWithZero) {
  TempDir temp;
  ZooKeeperServer zk;
  ZkAdmin admin(zk.ConnectString());
  admin.Tree(E2E::ROOT, "");
  E2E::WriteZookeeperProperties(temp, zk.ConnectString());

  Agent agent(temp, {"-s", "debug"});
  ASSERT_TRUE(agent.WaitLogged("Sleeping until valid kafka connection string is pushed down.", 60s)) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
  EXPECT_TRUE(agent.Logged("Info: Termination has been requested with signal 15"));
  EXPECT_TRUE(agent.Logged("Debug: Stopping the Driver Tools."));
  EXPECT_EQ(agent.Count("Added group"), 0u);
}

TEST(AgentE2E, TerminationWhileRunningEndsWithZeroAndSecretsStayMasked) {
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, "0f8fad5b-d9cb-469f-a165-70867728950e");
  auto& [zk, broker, admin] = peers;
  temp.Write("conf/kafka.properties", "sasl.password=hunter2\nclient.id=e2e\n");
  admin.Assign(E2E::ROOT, "0f8fad5b-d9cb-469f-a165-70867728950e", "Main",
               Configuration("metrics", "hb", 60, CPU_GROUPS).dump());

  Agent agent(temp, {"-s", "debug"});
  ASSERT_TRUE(agent.WaitLogged("Sent Heartbeat", 60s)) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
  EXPECT_TRUE(agent.Logged("Debug: Kafka option key: sasl.password value: ********"));
  EXPECT_TRUE(agent.Logged("Debug: Kafka option key: client.id value: e2e"));
  EXPECT_FALSE(agent.Logged("hunter2")) << "no secret in the log";
  EXPECT_TRUE(agent.Logged("Info: Termination has been requested with signal 15"));
  EXPECT_EQ(agent.Count("Sent Heartbeat"), 1u) << "no final heartbeat";
}

TEST(AgentE2E, ConfigurationWithoutMetricTopicEndsWith255) {
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}}, "0f8fad5b-d9cb-469f-a165-70867728950e");
  auto& [zk, broker, admin] = peers;
  admin.Assign(E2E::ROOT, "0f8fad5b-d9cb-469f-a165-70867728950e", "Main",
               Configuration("", "hb", 60, CPU_GROUPS).dump());

  Agent agent(temp, {});
  EXPECT_EQ(agent.Wait(60s), 255) << agent.Output();
  EXPECT_TRUE(agent.Logged("Fatal: Unhandled exception occurred. Data: ")) << agent.Output();
  EXPECT_TRUE(agent.Logged("Cannot serialize object to kafka stream, unknown topic")) << agent.Output();
}

// Container and pod groups of the built agent over a copy of the cgroup
// fixture, with the fake kubectl on PATH: the "Docker_" groups at 5 s
// (interval validation off) while the test grows the containers' counters,
// and both property groups, whose records come from their start-up run
// (interval 0). Everything arrives at the real first send pass (about 100 s).
TEST(AgentE2E, ContainerPodAndPropertyRecordsArriveAtTheRealSendPass) {
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"containers"}}, "5b7c0e44-1d2a-4f3e-9a8b-7c6d5e4f3a2b");
  auto& [zk, broker, admin] = peers;

  TestSupport::HostSnapshots host(temp, fs::path(DARNU_FIXTURES_DIR) / "cgroup" / "host");
  host.Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", host.Prefix());
  TestSupport::ScopedEnv validation("NO_INTERVAL_VALIDATION", "1");
  TestSupport::ScopedEnv podMode("XKT_POD_PROPERTIES_COLLECT", std::nullopt);
  // The cluster's view of the fixture's two pods and their containers.
  TestSupport::FakeTools tools(temp, {"kubectl"});
  tools.Output("kubectl", temp.Write("kubectl-pods.json", R"({"items":[
    {"metadata":{"uid":"5e6f","name":"api-0","namespace":"shop"},
     "spec":{"nodeName":"node-1","containers":[{"resources":{"limits":{"cpu":"500m","memory":"128Mi"}}}]},
     "status":{"phase":"Running","qosClass":"Burstable",
               "containerStatuses":[{"containerID":"docker://abc","name":"api","image":"api:1"}]}},
    {"metadata":{"uid":"0a1b-2c3d","name":"worker-0","namespace":"shop"},
     "status":{"phase":"Running","qosClass":"Burstable",
               "containerStatuses":[{"containerID":"containerd://ccc333","name":"worker","image":"worker:2"}]}}]})")
                              .string());

  // Task 13 of container ccc333 (pod 0a1b2c3d) gets a network namespace of
  // its own, so that the pod reports network traffic.
  host.Write("proc/13/net/dev", TestSupport::ReadFile(host.File("proc/300/net/dev")));

  json groups = json::array();
  for (const char* name : {"Docker_CPU", "Docker_Memory", "Docker_Disk_IO", "Docker_Network_IO"}) {
    groups.push_back({{"GroupName", name}, {"CollectionIntervalMS", 5000}, {"CollectionType", "containers_pods"}});
  }
  admin.Assign(E2E::ROOT, "5b7c0e44-1d2a-4f3e-9a8b-7c6d5e4f3a2b", "Containers",
               Configuration("containers", "hb", 60, groups).dump());

  // The containers' user time grows by 10 ticks a second.
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    const std::vector<std::string> files = {
        "sys/fs/cgroup/cpu,cpuacct/docker/aaa111/cpuacct.stat",
        "sys/fs/cgroup/cpu,cpuacct/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod5e6f.slice/"
        "docker-abc.scope/cpuacct.stat",
        "sys/fs/cgroup/cpu,cpuacct/kubepods/burstable/pod0a1b-2c3d/ccc333/cpuacct.stat",
    };
    for (std::uint64_t user = 260; !stop; user += 10) {
      for (const auto& file : files) {
        const fs::path target = host.File(file);
        const fs::path staged = target.parent_path() / ".cpuacct.stat.new";
        std::ofstream(staged, std::ios::trunc) << "user " << user << "\nsystem 150\n";
        fs::rename(staged, target);
      }
      std::this_thread::sleep_for(1s);
    }
  });

  Agent agent(temp, {"-s", "debug"});
  // The eight container and pod groups' records and both property groups'.
  const std::set<std::string> wanted = {"Docker_CPU",
                                        "Docker",
                                        "Pod_CPU",
                                        "Pod",
                                        "Docker_Memory",
                                        "Pod_Memory",
                                        "Docker_Disk_IO_Summary",
                                        "Pod_Disk_IO_Summary",
                                        "Docker_Network_IO_Summary",
                                        "Pod_Network_IO_Summary",
                                        "Container_Properties",
                                        "Pod_Properties"};
  std::map<std::string, std::vector<json>> byName;
  const auto end = std::chrono::steady_clock::now() + 200s;
  std::chrono::steady_clock::duration firstArrival{};
  while (std::chrono::steady_clock::now() < end) {
    byName.clear();
    for (const auto& payload :
         Payloads(ConsumeRecords(broker.Bootstrap(), "containers", std::numeric_limits<std::size_t>::max(), 3s))) {
      if (firstArrival == std::chrono::steady_clock::duration{}) {
        firstArrival = std::chrono::steady_clock::now() - agent.Started();
      }
      byName[payload["groupName"]].push_back(payload);
    }
    bool all = true;
    for (const auto& name : wanted) {
      all = all && byName.count(name) != 0;
    }
    if (all) {
      break;
    }
  }
  stop = true;
  grower.join();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);

  for (const auto& name : wanted) {
    EXPECT_EQ(byName.count(name), 1U) << name << " never arrived\n" << agent.Output();
  }
  EXPECT_GE(firstArrival, 90s) << "nothing is produced before the first send pass";
  std::set<std::string> containers;
  for (const auto& record : byName["Container_Properties"]) {
    EXPECT_EQ(record["interval"], 0) << "from the start-up run: " << record;
    EXPECT_EQ(record["guid"], "5b7c0e44-1d2a-4f3e-9a8b-7c6d5e4f3a2b");
    containers.insert(record["properties"][0]["property_value"].get<std::string>());
  }
  EXPECT_EQ(containers, (std::set<std::string>{"abc", "ccc333"}));
  std::set<std::string> pods;
  for (const auto& record : byName["Pod_Properties"]) {
    EXPECT_EQ(record["interval"], 0) << "from the start-up run: " << record;
    pods.insert(record["properties"][0]["property_value"].get<std::string>() + " " +
                record["properties"][1]["property_value"].get<std::string>());
  }
  EXPECT_EQ(pods, (std::set<std::string>{"0a1b2c3d worker-0", "5e6f api-0"}));
  EXPECT_EQ(agent.Count("Updating pod metadata"), 1U) << "the tool runs for the pod group only when a pod is new";
}

// Watches a data buffer directory from a thread of its own: every file it
// finds under a cache file's name must be a whole cache file (a JSON array
// of messages, or null).
class CacheWatcher {
 public:
  explicit CacheWatcher(fs::path directory) : m_directory(std::move(directory)), m_thread([this] { Run(); }) {}
  ~CacheWatcher() {
    m_stop = true;
    m_thread.join();
  }
  CacheWatcher(const CacheWatcher&) = delete;
  CacheWatcher& operator=(const CacheWatcher&) = delete;

  // Files seen that were not whole, with what was wrong.
  std::vector<std::string> Invalid() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_invalid;
  }

 private:
  void Run() {
    static const std::regex NAME(R"(cache_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.\d+\.json)");
    while (!m_stop) {
      std::error_code ec;
      for (fs::directory_iterator it(m_directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!std::regex_match(name, NAME)) {
          continue;
        }
        const std::string text = TestSupport::ReadFile(it->path());
        if (text.empty() && !fs::exists(it->path())) {
          continue;  // replayed and deleted meanwhile
        }
        std::string wrong;
        try {
          const json document = json::parse(text);
          if (!document.is_null() && !document.is_array()) {
            wrong = "not an array";
          }
        } catch (const json::exception& e) {
          wrong = e.what();
        }
        if (!wrong.empty()) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_invalid.push_back(name + " (" + std::to_string(text.size()) + " bytes): " + wrong);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  fs::path m_directory;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_invalid;
  std::thread m_thread;
};

// The broker down from the start, the data buffer on a small file system of
// the test's own, and the real send passes (the first about 100 s after the
// connection, then one a minute). Before the first pass the buffer's
// directory is removed and the file system filled but for a page: that pass
// makes the directory again, private to the agent, and its file does not fit,
// which it says and leaves nothing of. With room again the next pass writes
// a whole file; once the broker is back, every message of it arrives once.
// No file under a cache file's name is ever cut.
TEST(AgentE2E, DataBufferOnAFullDiskAndARemovedDirectoryThroughABrokerOutage) {
  TempDir temp;
  const fs::path diskRoot = temp.path() / "disk";
  TestSupport::SmallTmpfs disk(diskRoot, 1024 * 1024);
  if (!disk.Mounted()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  const fs::path buffer = diskRoot / "data";
  fs::create_directories(buffer);
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, "0f8fad5b-d9cb-469f-a165-70867728950e");
  auto& [zk, broker, admin] = peers;
  temp.Write("conf/kafka.properties", "darnu_data_buffer=" + buffer.string() + "\n");
  TestSupport::ScopedEnv validation("NO_INTERVAL_VALIDATION", "1");
  // Some tens of kilobytes of CPU records a minute: many pages.
  json configuration =
      Configuration("metrics", "hb", 60, json::array({{{"GroupName", "CPU"}, {"CollectionIntervalMS", 5000}}}));
  configuration["DataBuffer"] = {{"enabled", true}, {"max_size_mb", 10}};
  admin.Assign(E2E::ROOT, "0f8fad5b-d9cb-469f-a165-70867728950e", "Outage", configuration.dump());
  broker.Down(1);

  CacheWatcher watcher(buffer);
  Agent agent(temp, {"-s", "debug"});
  ASSERT_TRUE(agent.WaitLogged("Added group CPU to metric scheduler.", 60s)) << agent.Output();
  fs::remove_all(buffer);
  ASSERT_TRUE(disk.Fill(TestSupport::SmallTmpfs::PAGE));

  ASSERT_TRUE(agent.WaitLogged("Error: Add message to cache failed. Reason: No space left on device", 150s))
      << agent.Output();
  EXPECT_TRUE(agent.Logged("The data buffer directory " + buffer.string() + "/ had gone; it has been made again."))
      << agent.Output();
  struct stat info {};
  ASSERT_EQ(::stat(buffer.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u) << "made again private to the agent";
  EXPECT_TRUE(fs::is_empty(buffer)) << "nothing of the file that did not fit is left";

  disk.Free();
  std::vector<std::string> written;
  ASSERT_TRUE(TestSupport::WaitFor(
      [&] {
        for (const auto& entry : fs::directory_iterator(buffer)) {
          const json document = json::parse(TestSupport::ReadFile(entry.path()), nullptr, false);
          if (document.is_array() && !document.empty()) {
            for (const auto& message : document) {
              written.push_back(message.value("streamData", ""));
            }
            return true;
          }
        }
        return false;
      },
      90s, 500ms))
      << agent.Output();
  broker.Up(1);

  // Replayed at the first pass after the statistics show the broker up.
  std::multiset<std::string> arrived;
  ASSERT_TRUE(TestSupport::WaitFor(
      [&] {
        arrived.clear();
        for (const auto& record :
             ConsumeRecords(broker.Bootstrap(), "metrics", std::numeric_limits<std::size_t>::max(), 3s)) {
          arrived.insert(record.payload);
        }
        return std::all_of(written.begin(), written.end(),
                           [&](const std::string& message) { return arrived.count(message) > 0; });
      },
      150s, 1s))
      << agent.Output();
  for (const auto& message : written) {
    EXPECT_EQ(arrived.count(message), 1u) << "once: " << message;
  }
  EXPECT_EQ(watcher.Invalid(), std::vector<std::string>{}) << "a cut file was seen under a cache file's name";
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

}  // namespace
