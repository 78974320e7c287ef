// The built agent against hostile input and awkward endings: bytes that are
// not UTF-8 in a configuration node and in plug-in output, nodes nested far
// too deeply, the end of the run time while something still runs, a data
// buffer it may not create, plug-in output past its limits, an echo whose
// reader has gone.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentHarness.h"
#include "peers/Peers.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using E2E::Agent;
using E2E::Configuration;
using E2E::InstallPlugin;
using E2E::WaitForRecord;
using nlohmann::json;
using TestPeers::ConsumeRecords;
using TestPeers::KafkaTestBroker;
using TestPeers::ZkAdmin;
using TestPeers::ZooKeeperServer;
using TestSupport::TempDir;
namespace fs = std::filesystem;

constexpr const char* GUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string REPLACEMENT = "\xEF\xBF\xBD";

bool HasError(const json& heartbeat, const std::string& text) {
  if (!heartbeat.contains("errors") || !heartbeat["errors"].is_array()) {
    return false;
  }
  for (const auto& error : heartbeat["errors"]) {
    if (error.is_string() && error.get<std::string>().find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool HasExactError(const json& heartbeat, const std::string& text) {
  const auto& errors = heartbeat["errors"];
  return std::find(errors.begin(), errors.end(), json(text)) != errors.end();
}

std::size_t CountRecords(const std::string& bootstrap, const std::string& topic) {
  return ConsumeRecords(bootstrap, topic, std::numeric_limits<std::size_t>::max(), 3s).size();
}

// Heartbeats keep coming on the topic: two more than it holds now arrive. A
// busy machine may hold them up, so it waits rather than counts after a pause.
bool HeartbeatsKeepComing(const std::string& bootstrap, const std::string& topic) {
  const std::size_t before = CountRecords(bootstrap, topic);
  return TestSupport::WaitFor([&] { return CountRecords(bootstrap, topic) > before + 1; }, 30s, 100ms);
}

// The error of a node read on ZooKeeper's thread goes out with the next
// heartbeat: on the configured topic ("hb") when that heartbeat comes before
// the reconfiguration the change causes, else on the default topic of the
// empty configuration ("Heartbeat"). Which one comes first is the scheduler's
// choice.
std::optional<json> HeartbeatWithError(const std::string& bootstrap, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  do {
    for (const char* topic : {"Heartbeat", "hb"}) {
      if (auto beat = WaitForRecord(bootstrap, topic, [&](const json& b) { return HasError(b, text); }, 1s)) {
        return beat;
      }
    }
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// The run time starts before the first heartbeat is sent: a duration
// measured from the agent's launch can only be longer than the run, one
// measured from the moment the test saw that line only shorter.
constexpr const char* IN_THE_RUN_TIME = "Sent Heartbeat";

// Run every second; the agent accepts such an interval only with interval
// validation switched off.
const json PLUGIN_EVERY_SECOND = json::array({{{"GroupName", "Plugin"}, {"CollectionIntervalMS", 1000}}});

// A configuration node whose text is valid JSON followed by a byte 0xFF: the
// parse error quotes the node's text, and that text rides on the next
// heartbeat, written with U+FFFD. The agent keeps running and takes the next
// good configuration.
TEST(HardeningE2E, ConfigurationNodeWithAByteThatIsNotUtf8) {
  TempDir temp;
  E2E::Peers peers(temp, {{"Heartbeat"}, {"hb"}, {"metrics"}}, GUID);
  auto& [zk, broker, admin] = peers;
  admin.Assign(E2E::ROOT, GUID, "Main", Configuration("metrics", "hb", 1, json::array()).dump());

  Agent agent(temp, {"-s", "debug"});
  ASSERT_TRUE(agent.WaitLogged("Sent Heartbeat", 60s)) << agent.Output();
  admin.Set(E2E::ROOT + "/configs/Main", std::string(R"({"HeartbeatTopic":"hb"})") + "\xFF");
  // An empty configuration: heartbeats on "Heartbeat", the first at once.
  const auto beat =
      HeartbeatWithError(broker.Bootstrap(), "Error parsing JSON. JSON: {\"HeartbeatTopic\":\"hb\"}" + REPLACEMENT);
  ASSERT_TRUE(beat.has_value()) << agent.Output();
  EXPECT_EQ((*beat)["state"], "error");

  admin.Set(E2E::ROOT + "/configs/Main", Configuration("metrics", "hb", 1, json::array()).dump());
  ASSERT_TRUE(TestSupport::WaitFor([&] { return agent.Count("Reconfiguring collector.") >= 2; }, 30s))
      << agent.Output();
  EXPECT_TRUE(HeartbeatsKeepComing(broker.Bootstrap(), "hb")) << "heartbeats every second again\n" << agent.Output();
  EXPECT_FALSE(agent.Logged("Unhandled exception")) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
}

// Nodes that a careless tool wrote nested 100,000 levels deep (about 200 KB,
// far under ZooKeeper's node limit) used to end the agent by stack overflow,
// at once and at every restart. Each is now a node that does not parse: the
// configuration gives heartbeats only, an unusable broker list is waited out,
// an unusable collector node empties the configuration. The agent keeps
// running and takes each good text written after it; a fresh start with the
// nested configuration in place runs too.
TEST(HardeningE2E, NodesNestedFarTooDeeply) {
  TempDir temp;
  E2E::Peers peers(temp, {{"Heartbeat"}, {"hb"}, {"metrics"}}, GUID);
  auto& [zk, broker, admin] = peers;
  const std::string configPath = E2E::ROOT + "/configs/Main";
  const std::string collectorPath = E2E::ROOT + "/collectors/" + GUID;
  const std::string kafkaPath = E2E::ROOT + "/kafka";
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  const std::string good = Configuration("metrics", "hb", 1, json::array()).dump();
  const std::string deep = good.substr(0, good.size() - 1) + R"(,"Notes":)" + nested + "}";
  const std::string collector = json{{"configuration", configPath}}.dump();
  admin.Assign(E2E::ROOT, GUID, "Main", good);

  const auto heartbeatsKeepComing = [&](const std::string& topic) {
    return HeartbeatsKeepComing(broker.Bootstrap(), topic);
  };
  const auto heartbeatWithError = [&](const std::string& text) {
    return HeartbeatWithError(broker.Bootstrap(), text).has_value();
  };

  {
    Agent agent(temp, {"-s", "debug"});
    ASSERT_TRUE(agent.WaitLogged("Sent Heartbeat", 60s)) << agent.Output();

    admin.Set(configPath, deep);
    EXPECT_TRUE(heartbeatWithError(R"(Error parsing JSON. JSON: {"DataBuffer")")) << agent.Output();
    admin.Set(configPath, good);
    EXPECT_TRUE(heartbeatsKeepComing("hb")) << agent.Output();

    admin.Set(kafkaPath, R"({"properties":)" + nested + "}");
    EXPECT_TRUE(agent.WaitLogged("The kafka node " + kafkaPath + " has invalid or missing json data. Json: {}\n", 30s))
        << agent.Output();
    admin.Set(kafkaPath, TestPeers::KafkaNode(broker.Bootstrap()));
    EXPECT_TRUE(heartbeatsKeepComing("hb")) << "the broker list is taken again\n" << agent.Output();

    admin.Set(collectorPath, R"({"configuration":)" + nested + "}");
    EXPECT_TRUE(heartbeatWithError("The collector node " + collectorPath + " has invalid or missing json data."))
        << agent.Output();
    admin.Set(collectorPath, collector);
    EXPECT_TRUE(heartbeatsKeepComing("hb")) << agent.Output();

    EXPECT_FALSE(agent.Logged("Unhandled exception")) << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
  }

  admin.Set(configPath, deep);
  const std::size_t before = CountRecords(broker.Bootstrap(), "Heartbeat");
  Agent agent(temp, {"-s", "debug"});
  ASSERT_TRUE(agent.WaitLogged("Error parsing JSON. JSON: {\"DataBuffer\"", 60s)) << agent.Output();
  EXPECT_TRUE(TestSupport::WaitFor([&] { return CountRecords(broker.Bootstrap(), "Heartbeat") > before; }, 30s, 100ms))
      << "heartbeats only, the first at once\n"
      << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
}

// A plug-in that prints two bytes that are not UTF-8: its output fails to
// parse, the error line quotes the bytes, and the heartbeats that carry it go
// out with U+FFFD, run after run.
TEST(HardeningE2E, PluginPrintingBytesThatAreNotUtf8) {
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, GUID);
  auto& [zk, broker, admin] = peers;
  InstallPlugin(temp, "garbled", "printf '\\377\\376\\n'\n");
  TestSupport::ScopedEnv anyInterval("NO_INTERVAL_VALIDATION", "1");
  admin.Assign(E2E::ROOT, GUID, "Plugins", Configuration("metrics", "hb", 1, PLUGIN_EVERY_SECOND).dump());

  Agent agent(temp, {"-s", "debug"});
  ASSERT_TRUE(agent.WaitLogged("Failed to parse output \xFF\xFE from plugin garbled", 60s))
      << "log lines keep the bytes\n"
      << agent.Output();
  const auto beat = WaitForRecord(
      broker.Bootstrap(), "hb",
      [](const json& b) {
        return HasError(b, "Failed to parse output " + REPLACEMENT + REPLACEMENT + " from plugin garbled");
      },
      30s);
  ASSERT_TRUE(beat.has_value()) << agent.Output();
  const std::size_t runs = agent.Count("Failed to parse output");
  EXPECT_TRUE(TestSupport::WaitFor([&] { return agent.Count("Failed to parse output") > runs; }, 30s))
      << "the plug-in keeps running\n"
      << agent.Output();
  EXPECT_TRUE(HeartbeatsKeepComing(broker.Bootstrap(), "hb")) << "and heartbeats keep going out\n" << agent.Output();
  EXPECT_FALSE(agent.Logged("Unhandled exception")) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
}

// A plug-in that never exits (nor writes anything) is running when the run
// time ends: it is ended as on a termination signal, and the agent ends with
// status 0 within a few seconds after the run time.
TEST(HardeningE2E, RunTimeEndsWhileAPluginNeverExits) {
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, GUID);
  auto& [zk, broker, admin] = peers;
  const fs::path pidFile = temp.path() / "stuck.pid";
  InstallPlugin(temp, "stuck", "echo $$ > " + pidFile.string() + "\nexec sleep 100000\n");
  TestSupport::ScopedEnv anyInterval("NO_INTERVAL_VALIDATION", "1");
  admin.Assign(E2E::ROOT, GUID, "Plugins", Configuration("metrics", "hb", 1, PLUGIN_EVERY_SECOND).dump());

  Agent agent(temp, {"-s", "debug", "-r", "10"});
  ASSERT_TRUE(agent.WaitLogged(IN_THE_RUN_TIME, 60s)) << agent.Output();
  const auto inRunTime = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.WaitLogged("Data collection has started for plugin stuck", 10s)) << agent.Output();
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
  const auto now = std::chrono::steady_clock::now();
  const auto atLeast = now - agent.Started();
  const auto atMost = now - inRunTime;
  EXPECT_GE(atLeast, 10s) << "the run time is kept";
  EXPECT_LT(atMost, 16s) << "a few seconds after the run time\n" << agent.Output();
  EXPECT_TRUE(agent.Logged("Plugin stuck (definition file: ")) << agent.Output();
  EXPECT_TRUE(agent.Logged(") execution failed. Error: Interrupted by agent shutdown.")) << agent.Output();
  EXPECT_FALSE(agent.Logged("Termination has been requested")) << "the run time ended it, not a signal";
  const pid_t plugin = static_cast<pid_t>(std::stol(TestSupport::ReadFile(pidFile)));
  EXPECT_NE(::kill(plugin, 0), 0) << "the plug-in was ended";
}

// The echoed log piped into `head -n 5`: once head has ended, writing to
// standard output fails. The echo stops with one line in the log file, and
// the agent runs on until its run time and ends with status 0 (not by the
// broken-pipe signal, status 141).
TEST(HardeningE2E, EchoIntoAReaderThatEndsEarly) {
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, GUID);
  auto& [zk, broker, admin] = peers;
  admin.Assign(E2E::ROOT, GUID, "Main", Configuration("metrics", "hb", 1, json::array()).dump());

  // The wrapper's status is the agent's.
  Agent agent(temp, {"-s", "debug", "-r", "20"},
              {"/bin/bash", "-c", "\"$@\" | head -n 5; exit \"${PIPESTATUS[0]}\"", "bash"});
  EXPECT_EQ(agent.Wait(90s), 0) << agent.Output();
  const auto ran = std::chrono::steady_clock::now() - agent.Started();
  EXPECT_GE(ran, 20s);
  const std::string echoed = agent.Output();
  EXPECT_EQ(std::count(echoed.begin(), echoed.end(), '\n'), 5) << echoed;

  std::string log;
  for (const auto& file : fs::directory_iterator(temp.path() / "logs")) {
    log += TestSupport::ReadFile(file.path());
  }
  const std::string stopped =
      "Warning: Standard output cannot be written to any more. Log lines are no longer echoed to it.";
  const auto at = log.find(stopped);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(stopped, at + 1), std::string::npos) << "said once";
  EXPECT_NE(log.find("Debug: Sent Heartbeat", at), std::string::npos) << "heartbeats go on\n" << log;
  EXPECT_NE(log.find("Debug: Stopping the Driver Tools.", at), std::string::npos) << "an orderly shutdown\n" << log;
}

// ZooKeeper goes away during the run: the reconnection that retries it sees
// the flag that the end of the run time sets, and the agent ends with status
// 0 within a few seconds (a retry pause of 5 s may run to its end). A SIGTERM
// that arrives meanwhile is still handled rather than ignored.
TEST(HardeningE2E, RunTimeEndsWhileZookeeperIsDown) {
  for (const bool signalDuringShutdown : {false, true}) {
    SCOPED_TRACE(signalDuringShutdown ? "SIGTERM during the shutdown" : "no signal");
    TempDir temp;
    ZooKeeperServer zk;
    KafkaTestBroker broker(1, {{"hb"}, {"metrics"}});
    {
      ZkAdmin admin(zk.ConnectString());
      admin.Tree(E2E::ROOT, broker.Bootstrap());
      admin.Assign(E2E::ROOT, GUID, "Main", Configuration("metrics", "hb", 1, json::array()).dump());
    }
    E2E::WriteZookeeperProperties(temp, zk.ConnectString());
    temp.Write("conf/guid.properties", std::string("GUID=") + GUID + "\n");

    Agent agent(temp, {"-s", "debug", "-r", "10"});
    ASSERT_TRUE(agent.WaitLogged(IN_THE_RUN_TIME, 60s)) << agent.Output();
    const auto inRunTime = std::chrono::steady_clock::now();
    zk.Stop();
    ASSERT_TRUE(agent.WaitLogged("Connection to zookeeper has been lost.", 10s)) << agent.Output();
    if (signalDuringShutdown) {
      // Certainly after the end of the run time; the shutdown waits for the
      // reconnection, whose retry pause may run for 5 s.
      std::this_thread::sleep_until(inRunTime + 10500ms);
      agent.Signal(SIGTERM);
    }
    EXPECT_EQ(agent.Wait(40s), 0) << "ended normally, not by the signal\n" << agent.Output();
    const auto ended = std::chrono::steady_clock::now() - inRunTime;
    EXPECT_LT(ended, 22s) << agent.Output();
    EXPECT_TRUE(agent.Logged("Received service shutdown interrupt: signaling shutdown.")) << agent.Output();
    EXPECT_TRUE(agent.Logged("Debug: Stopping the Driver Tools.")) << agent.Output();
  }
}

// Run as a user who may not create the default cache directory (its parent
// belongs to root): the data buffer is switched off with the settings error,
// the groups are built, and their records reach the broker without a cache.
TEST(HardeningE2E, DataBufferThatCannotBeCreatedStillSendsRecords) {
  const fs::path defaultCache = "/var/lib/darnu/collector/data";
  if (fs::exists(defaultCache)) {
    GTEST_SKIP() << defaultCache << " exists on this host: the agent would not need to create it";
  }
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, GUID);
  auto& [zk, broker, admin] = peers;
  json configuration =
      Configuration("metrics", "hb", 60, json::array({{{"GroupName", "CPU"}, {"CollectionIntervalMS", 60000}}}));
  configuration["DataBuffer"] = {{"enabled", true}, {"max_size_mb", 10}};
  admin.Assign(E2E::ROOT, GUID, "Main", configuration.dump());

  // The agent runs as nobody: it may read its configuration and write its
  // log, nothing else of the test's.
  constexpr uid_t NOBODY = 65534;
  fs::permissions(temp.path(), fs::perms(0711));
  fs::permissions(temp.path() / "conf", fs::perms(0755));
  for (const auto& file : fs::directory_iterator(temp.path() / "conf")) {
    fs::permissions(file.path(), fs::perms(0644));
  }
  fs::create_directories(temp.path() / "logs");
  ASSERT_EQ(::chown((temp.path() / "logs").c_str(), NOBODY, NOBODY), 0);

  Agent agent(temp, {"-s", "debug"}, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(agent.WaitLogged("Added group CPU to metric scheduler.", 60s)) << agent.Output();
  EXPECT_TRUE(agent.Logged("Error: Unable to parse data buffer settings from the configuration: ")) << agent.Output();
  EXPECT_FALSE(fs::exists(defaultCache));
  // Records go out at the send thread's first send pass, about 100 s after
  // the connection.
  const auto record = WaitForRecord(
      broker.Bootstrap(), "metrics",
      [](const json& r) {
        const auto name = r.value("groupName", "");
        return name == "CPU_Summary" || name == "CPU_By_Processor";
      },
      220s);
  ASSERT_TRUE(record.has_value()) << agent.Output();
  EXPECT_EQ((*record)["guid"], GUID);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
}

// Plug-ins past the output limits, run by the agent every second: the runs
// fail with the too-large line, the agent keeps running and sending
// heartbeats, and a long plug-in line is quoted cut in the log (1024 bytes and
// its length) and in the heartbeat (the first 255 bytes of that line).
TEST(HardeningE2E, PluginOutputPastItsLimits) {
  TempDir temp;
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, GUID);
  auto& [zk, broker, admin] = peers;
  InstallPlugin(temp, "flood", "exec tr '\\0' a < /dev/zero\n");
  InstallPlugin(temp, "errflood", "echo x\nexec tr '\\0' e < /dev/zero >&2\n");
  InstallPlugin(temp, "long", "head -c 2000000 /dev/zero | tr '\\0' a\n");
  TestSupport::ScopedEnv anyInterval("NO_INTERVAL_VALIDATION", "1");
  admin.Assign(E2E::ROOT, GUID, "Plugins", Configuration("metrics", "hb", 1, PLUGIN_EVERY_SECOND).dump());

  Agent agent(temp, {"-s", "debug"});
  const std::string floodLine = "Plugin flood (definition file: " + (temp.path() / "flood.sh").string() +
                                ") execution failed. Error: Standard output is too large: more than 16777216 bytes.";
  const std::string errfloodLine = "Plugin errflood (definition file: " + (temp.path() / "errflood.sh").string() +
                                   ") execution failed. Error: Standard error is too large: more than 65536 bytes.";
  const std::string longLine =
      "Failed to parse output " + std::string(1024, 'a') + "... (2000000 bytes) from plugin long";
  for (const auto& line : {floodLine, errfloodLine, longLine}) {
    EXPECT_TRUE(agent.WaitLogged("Error: " + line + "\n", 60s)) << line << "\n" << agent.Output().substr(0, 20000);
  }
  for (const auto& text : {floodLine, errfloodLine, longLine.substr(0, 255)}) {
    EXPECT_TRUE(WaitForRecord(
        broker.Bootstrap(), "hb",
        [&](const json& b) { return b.contains("errors") && b["errors"].is_array() && HasExactError(b, text); }, 30s))
        << text;
  }
  const std::size_t runs = agent.Count(floodLine);
  EXPECT_TRUE(TestSupport::WaitFor([&] { return agent.Count(floodLine) > runs; }, 30s))
      << "the plug-in runs again, the agent keeps going";
  EXPECT_FALSE(agent.Logged("Unhandled exception"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30s), 0);
}

}  // namespace
