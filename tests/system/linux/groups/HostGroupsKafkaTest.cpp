// The host counter groups built by the factory, run by the scheduler on a
// 1-second grid and sent through the real Kafka client to the test broker,
// read back by a real consumer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Config/Collection/DataStreamingConfig.h"
#include "common/DriverTools.h"
#include "common/Kafka/KafkaClient.h"
#include "common/MetricGroupScheduler.h"
#include "common/metrics/MetricGroupDescription.h"
#include "peers/Peers.h"
#include "support/HostSnapshots.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/MetricGroupFactory.h"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const GUID = "0b7c7a4e-4f2e-4c57-8f0e-2d6a9b1c3e55";
const fs::path FIXTURES = fs::path(DARNU_FIXTURES_DIR);

// Lays a snapshot over the host tree while the groups read it: each file is
// written beside its place and renamed over it, so that no reader sees it
// half written.
void LayAtomically(const TestSupport::HostSnapshots& host, const fs::path& snapshot) {
  for (const auto& entry : fs::recursive_directory_iterator(snapshot)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    const fs::path target = host.Root() / fs::relative(entry.path(), snapshot);
    const fs::path staged = target.parent_path() / ("." + target.filename().string() + ".new");
    fs::copy_file(entry.path(), staged, fs::copy_options::overwrite_existing);
    fs::rename(staged, target);
  }
}

}  // namespace

TEST(HostGroupsKafka, EveryRecordNameReachesTheBroker) {
  TestPeers::KafkaTestBroker broker(1, {{"metrics", 1}});
  TestSupport::TempDir temp;
  const auto cache = temp.path() / "cache";
  fs::create_directories(cache);

  TestSupport::HostSnapshots host(temp, FIXTURES / "proc" / "x86-host");
  host.Lay(FIXTURES / "groups" / "disk-io" / "basic" / "t0");
  host.Lay(FIXTURES / "groups" / "memory" / "with-available" / "t0");
  host.Lay(FIXTURES / "groups" / "kernel" / "counters" / "t0");
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", host.Prefix());
  // 1 s is no configurable interval; the groups are built all the same.
  TestSupport::ScopedEnv validation("NO_INTERVAL_VALIDATION", "1");

  std::vector<Common::Metrics::MetricGroupDescription> descriptions;
  for (const char* name : {"Kernel_Queue", "Kernel_Details", "Disk_IO", "Memory"}) {
    Common::Metrics::MetricGroupDescription description(name, "metrics", 1000);
    description.SetCollectResources(true);
    description.SetOptionalConfig("sd,nvme");
    descriptions.push_back(description);
  }
  Common::DriverTools tools;
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 4u);

  // Statistics every 100 ms and a send pass every 150 ms instead of the
  // agent's 20 s and 60 s; the cache directory is the test's own.
  auto client = std::make_shared<Common::Kafka::KafkaClient>(
      Common::Kafka::KafkaClient::Options{{"statistics.interval.ms", "100"},
                                          {"queue.buffering.max.ms", "10"},
                                          {Common::Kafka::DARNU_DATA_BUFFER, cache.string()}},
      Common::Kafka::SendThreadTiming{200ms, 50ms, 3, 600ms});
  client->SetGUID(GUID);
  client->Connect(broker.Bootstrap());
  client->RegisterTopic("metrics");
  client->DataStreamingConfigChanged(Common::Config::Collection::DataStreamingConfig(
      Common::Config::Collection::DataStreamingType::CONTINUOUS, "Continuous", 0, 0));

  std::atomic<bool> interrupt{false};
  Common::MetricGroupScheduler scheduler(client, &interrupt);
  for (const auto& group : groups) {
    scheduler.AddMetricGroup(group);
  }
  scheduler.Start();
  // The first cycle comes at the next whole second; the later ones see the
  // counters of t1.
  std::this_thread::sleep_for(1500ms);
  LayAtomically(host, FIXTURES / "groups" / "disk-io" / "basic" / "t1");
  LayAtomically(host, FIXTURES / "groups" / "memory" / "with-available" / "t1");
  LayAtomically(host, FIXTURES / "groups" / "kernel" / "counters" / "t1");

  const std::set<std::string> expected = {"Kernel_Queue", "Kernel_Details", "Disk_IO_By_Disk", "Disk_IO_Summary",
                                          "Memory"};
  std::set<std::string> names;
  std::vector<TestPeers::KafkaRecord> records;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (std::size_t count = 9; names != expected && std::chrono::steady_clock::now() < deadline; count += 6) {
    records = TestPeers::ConsumeRecords(broker.Bootstrap(), "metrics", count, 10s);
    names.clear();
    for (const auto& record : records) {
      names.insert(json::parse(record.payload)["groupName"].get<std::string>());
    }
  }
  scheduler.Stop();
  client->Close();

  EXPECT_EQ(names, expected);
  for (const auto& record : records) {
    SCOPED_TRACE(record.payload);
    const json message = json::parse(record.payload);
    EXPECT_EQ(message["guid"], GUID);
    EXPECT_EQ(message["expected_interval"], 1000);
    EXPECT_EQ(message["properties"].back()["property_name"], "new_data");
  }
}
