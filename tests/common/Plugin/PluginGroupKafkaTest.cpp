#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "PluginGroupFixture.h"
#include "PluginTestSupport.h"
#include "common/Config/Collection/DataStreamingConfig.h"
#include "common/Kafka/KafkaClient.h"
#include "common/groups/PluginGroup.h"
#include "peers/Peers.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* AGENT_GUID = "6f1c2a7e-2d7b-4c1e-9a55-0c3e1f7b9d10";

// One cycle of the fixture plug-in through the real Kafka client to a
// Kafka-protocol broker, read back by a real consumer: the records of the
// plug-in's host keep that host's GUID, the others get the agent's.
TEST(PluginGroupKafka, RecordsReachTheBrokerUnderTheIdentifierGuid) {
  TestPeers::KafkaTestBroker broker(1, {{"metrics", 1}});
  TestSupport::TempDir temp;
  PluginTest::ConfigDirectory config(temp);
  const auto cache = temp.path() / "cache";
  std::filesystem::create_directories(cache);

  auto client = std::make_shared<Common::Kafka::KafkaClient>(
      Common::Kafka::KafkaClient::Options{{"statistics.interval.ms", "100"},
                                          {"queue.buffering.max.ms", "10"},
                                          {Common::Kafka::DARNU_DATA_BUFFER, cache.string()}},
      // A send pass every second: a record whose delivery report came after
      // two passes would be produced again, and a copy read back here.
      Common::Kafka::SendThreadTiming{200ms, 1s, 1, 600ms});
  client->SetGUID(AGENT_GUID);
  client->Connect(broker.Bootstrap());
  client->RegisterTopic("metrics");
  client->DataStreamingConfigChanged(Common::Config::Collection::DataStreamingConfig(
      Common::Config::Collection::DataStreamingType::CONTINUOUS, "Continuous", 0, 0));
  // A pass before the client has seen the broker would drop the records.
  ASSERT_TRUE(TestSupport::WaitFor([&] { return client->getKafkaConnectionState(); }, 30s));

  Common::Groups::PluginGroup group(boost::posix_time::seconds(60), "disk_usage", "metrics", false);
  group.setPluginInstance(PluginGroupFixture::DiskUsageInstance(temp, config));
  group.GatherStatistics();
  ASSERT_TRUE(group.DoCalculations());
  const auto observed = boost::posix_time::time_from_string("2024-03-05 14:07:00.000");
  client->SerializeObjectToStream("metrics", &group, observed);

  const auto records = TestPeers::ConsumeRecords(broker.Bootstrap(), "metrics", 5, 30s);
  client->Close();
  ASSERT_EQ(records.size(), 5u);

  json expected = json::parse(PluginGroupFixture::FIRST_CYCLE);
  for (auto& message : expected) {
    if (!message.contains("guid")) {
      message["guid"] = AGENT_GUID;
    }
  }
  std::vector<json> received;
  for (const auto& record : records) {
    json message = json::parse(record.payload);
    EXPECT_TRUE(message.contains("timestamp")) << record.payload;
    message.erase("timestamp");
    received.push_back(message);
  }
  EXPECT_EQ(json(received), expected) << json(received).dump(1);
}

}  // namespace
