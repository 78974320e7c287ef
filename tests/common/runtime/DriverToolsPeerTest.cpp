// The runtime tools against a real ZooKeeper server and a Kafka-protocol test
// broker: the wait for ZooKeeper and a broker list, the configuration step
// with real clients, and heartbeats read back from their topic.

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/Kafka/KafkaClient.h"
#include "common/ZooKeeper/Client.h"
#include "common/runtime/HeartbeatGolden.h"
#include "peers/Peers.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Common::DriverTools;
using Common::Logging::debug;
using nlohmann::json;
using TestPeers::KafkaNode;
using TestPeers::ZkAdmin;
using TestPeers::ZooKeeperServer;
using TestSupport::LogCapture;
using TestSupport::TempDir;
using TestSupport::WaitFor;

const std::string GUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string ROOT = "/darnu_master_v2";
const std::string KAFKA_NODE = ROOT + "/kafka";
const std::string CONFIG_NODE = ROOT + "/configs/Production";
const std::string SLEEPING = "Sleeping until valid kafka connection string is pushed down.";

// Short waits so that retries happen within a test.
Common::DriverToolsTimings FastTimings() {
  Common::DriverToolsTimings timings;
  timings.sleepOnError = 500ms;
  timings.zooKeeperConnectionTimeout = 1s;
  timings.zooKeeperRetryPause = 200ms;
  timings.zooKeeperMissingNodePause = 300ms;
  return timings;
}

// Long enough for a session or a watch through a loaded machine.
constexpr auto WAIT = 20s;

// The whole tree of one collector with its assigned configuration.
void CollectorTree(ZkAdmin& admin, const std::string& brokers, const json& configuration) {
  admin.Tree(ROOT, brokers);
  admin.Assign(ROOT, GUID, "Production", configuration.dump());
}

// Ends a wait still running on another thread when a test leaves early, so
// that the future's destructor does not block for ever.
struct InterruptOnExit {
  DriverTools& tools;
  ~InterruptOnExit() { tools.SetInterrupt(); }
};

const json CONFIGURATION = {{"MetricTopic", "metrics"}, {"HeartbeatTopic", "heartbeats"}};

std::size_t Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST(DriverToolsZooKeeper, ReturnsBrokerListAndConfiguration) {
  ZooKeeperServer zk;
  ZkAdmin admin(zk.ConnectString());
  CollectorTree(admin, "b1:9092,b2:9092", CONFIGURATION);

  LogCapture capture;
  DriverTools tools(FastTimings());
  tools.InitializeTools(zk.ConnectString(), GUID, ROOT, {});
  const json configuration = tools.GetZookeeperConfig();
  EXPECT_EQ(configuration, CONFIGURATION);
  EXPECT_EQ(tools.GetKafkaConnectionString(), "b1:9092,b2:9092");
  EXPECT_FALSE(tools.Zookeeper()->ConfigChanges()) << "the change that was taken is cleared";
  EXPECT_FALSE(tools.Zookeeper()->KafkaConfigChanges());
  const auto lines = capture.Texts(debug);
  for (const std::string line : {"Initialize zookeeper.", "Zookeeper initialization successful",
                                 "Validating kafka configuration", "Valid kafka configuration found in zookeeper."}) {
    EXPECT_EQ(Count(lines, line), 1u) << line;
  }
  EXPECT_EQ(Count(lines, SLEEPING), 0u);
}

TEST(DriverToolsZooKeeper, WaitsOnceForABrokerList) {
  ZooKeeperServer zk;
  ZkAdmin admin(zk.ConnectString());
  CollectorTree(admin, "", CONFIGURATION);

  LogCapture capture;
  DriverTools tools(FastTimings());
  tools.InitializeTools(zk.ConnectString(), GUID, ROOT, {});
  auto result = std::async(std::launch::async, [&tools] { return tools.GetZookeeperConfig(); });
  InterruptOnExit stop{tools};
  ASSERT_TRUE(WaitFor([&] { return capture.Contains(debug, SLEEPING); }, WAIT));
  EXPECT_EQ(result.wait_for(1s), std::future_status::timeout) << "no list, no configuration";

  admin.Set(KAFKA_NODE, KafkaNode("b1:9092"));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), CONFIGURATION);
  EXPECT_EQ(tools.GetKafkaConnectionString(), "b1:9092");
  EXPECT_EQ(Count(capture.Texts(debug), SLEEPING), 1u) << "logged once, then silence until the list arrives";
}

TEST(DriverToolsZooKeeper, InterruptEndsTheWaits) {
  {
    SCOPED_TRACE("waiting for a broker list");
    ZooKeeperServer zk;
    ZkAdmin admin(zk.ConnectString());
    CollectorTree(admin, "", CONFIGURATION);
    LogCapture capture;
    DriverTools tools(FastTimings());
    tools.InitializeTools(zk.ConnectString(), GUID, ROOT, {});
    auto result = std::async(std::launch::async, [&tools] { return tools.GetZookeeperConfig(); });
    InterruptOnExit stop{tools};
    ASSERT_TRUE(WaitFor([&] { return capture.Contains(debug, SLEEPING); }, WAIT));
    const auto start = std::chrono::steady_clock::now();
    tools.SetInterrupt();
    // The wait looks at the flag every 100 ms; without the flag it would
    // last until a broker list is pushed, which never happens here. A busy
    // machine may take a while to run the thread that noticed it.
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(result.get().is_null());
    EXPECT_TRUE(tools.GetKafkaConnectionString().empty());
  }
  {
    SCOPED_TRACE("ZooKeeper unreachable");
    // A port that nothing listens on: a server started and stopped again.
    ZooKeeperServer zk;
    const std::string connect = zk.ConnectString();
    zk.Stop();
    LogCapture capture;
    DriverTools tools(FastTimings());
    tools.InitializeTools(connect, GUID, ROOT, {});
    auto result = std::async(std::launch::async, [&tools] { return tools.GetZookeeperConfig(); });
    InterruptOnExit stop{tools};
    ASSERT_TRUE(WaitFor([&] { return capture.Contains(debug, "Initialize zookeeper."); }, WAIT));
    std::this_thread::sleep_for(300ms);
    tools.SetInterrupt();
    // Bounded by the client's connection attempt (1 s here) and its pause;
    // without the flag the attempts would go on for ever.
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get().is_null());
  }
}

TEST(DriverToolsZooKeeper, LostSessionWhileWaitingForBrokersConnectsAgain) {
  TempDir dataDir;
  ZooKeeperServer zk(dataDir.path());
  {
    ZkAdmin admin(zk.ConnectString());
    CollectorTree(admin, "", CONFIGURATION);
  }
  LogCapture capture;
  DriverTools tools(FastTimings());
  tools.InitializeTools(zk.ConnectString(), GUID, ROOT, {});
  auto result = std::async(std::launch::async, [&tools] { return tools.GetZookeeperConfig(); });
  InterruptOnExit stop{tools};
  ASSERT_TRUE(WaitFor([&] { return capture.Contains(debug, SLEEPING); }, WAIT));

  // The server comes back without its data: the old session is gone for good
  // and only a new one can see the broker list.
  zk.Stop();
  std::filesystem::remove_all(zk.DataDir() / "data" / "version-2");
  zk.Start();
  ASSERT_TRUE(WaitFor([&] { return Count(capture.Texts(debug), "Initialize zookeeper.") >= 2; }, WAIT))
      << "the wait went back to the connect step";
  {
    ZkAdmin admin(zk.ConnectString());
    CollectorTree(admin, "b3:9092", CONFIGURATION);
  }
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(result.get(), CONFIGURATION);
  EXPECT_EQ(tools.GetKafkaConnectionString(), "b3:9092");
}

// The whole configuration step on real clients, then heartbeats produced on
// the configured topic and read back: they match the golden files.
TEST(DriverToolsKafka, ConfigurationStepAndHeartbeatsThroughKafka) {
  TestPeers::KafkaTestBroker broker(1, {{"metrics"}, {"heartbeats"}});
  ZooKeeperServer zk;
  ZkAdmin admin(zk.ConnectString());
  json configuration = CONFIGURATION;
  configuration["HeartbeatIntervalSeconds"] = 120;
  configuration["DataBuffer"] = {{"enabled", false}, {"max_size_mb", 10}};
  configuration["DataStreaming"] = {{"type", "Continuous"}};
  configuration["MetricGroups"] = json::array({{{"GroupName", "CPU"}, {"CollectionIntervalMS", 60000}}});
  CollectorTree(admin, broker.Bootstrap(), configuration);

  TempDir cache;
  DriverTools tools(FastTimings());
  tools.InitializeTools(zk.ConnectString(), GUID, ROOT, {{"darnu_data_buffer", cache.str()}});
  tools.Kafka()->SetGUID(RuntimeTest::TEST_GUID);
  const auto descriptions = tools.UpdateForNewConfiguration();
  ASSERT_EQ(descriptions.size(), 1u);
  EXPECT_EQ(descriptions[0].GetGroupName(), "CPU");
  EXPECT_EQ(tools.GetHeartbeatInterval(), 120s);
  ASSERT_EQ(tools.GetHeartbeatTopic(), "heartbeats");

  for (const auto& row : RuntimeTest::OS_ROWS) {
    auto record = RuntimeTest::ConfiguredRecord(RuntimeTest::HEARTBEAT_FIXTURES_DIR + row.name);
    tools.Kafka()->SerializeObjectToStream(tools.GetHeartbeatTopic(), record.get());
  }
  const auto records = TestPeers::ConsumeRecords(broker.Bootstrap(), "heartbeats", RuntimeTest::OS_ROWS.size());
  ASSERT_EQ(records.size(), RuntimeTest::OS_ROWS.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(RuntimeTest::OS_ROWS[i].name);
    RuntimeTest::ExpectGolden(RuntimeTest::OS_ROWS[i].name, json::parse(records[i].payload), true);
  }

  // An emptied configuration: heartbeats only, on "Heartbeat", which the
  // step registers on the new producer.
  admin.Set(CONFIG_NODE, "{}");
  ASSERT_TRUE(WaitFor([&] { return tools.Zookeeper()->ConfigChanges(); }, WAIT));
  EXPECT_TRUE(tools.UpdateForNewConfiguration().empty());
  EXPECT_EQ(tools.GetHeartbeatTopic(), "Heartbeat");
  EXPECT_EQ(tools.GetHeartbeatInterval(), 300s);
  System::HeartBeat record;
  EXPECT_NO_THROW(tools.Kafka()->SerializeObjectToStream(tools.GetHeartbeatTopic(), &record));
}

}  // namespace
