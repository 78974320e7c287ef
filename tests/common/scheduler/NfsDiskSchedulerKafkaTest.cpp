// The NFS, NFS I/O and disk inventory groups as the factory builds them, run
// by the scheduler on a 1-second grid over a host tree, their records
// produced by the real Kafka client to a Kafka-protocol broker and read back
// by a real consumer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Config/Collection/DataStreamingConfig.h"
#include "common/DriverTools.h"
#include "common/Kafka/KafkaClient.h"
#include "common/MetricGroupScheduler.h"
#include "common/metrics/MetricGroupDescription.h"
#include "peers/Peers.h"
#include "support/BlockDeviceTree.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "system/linux/MetricGroupFactory.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

const char* const GUID = "6f1c2a7e-2d7b-4c1e-9a55-0c3e1f7b9d10";
const fs::path FIXTURES = fs::path(DARNU_FIXTURES_DIR) / "groups";

// Replaces a host file at once, so that a cycle running meanwhile reads
// either the old or the new snapshot, never half of one.
void Lay(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  const fs::path staged = to.string() + ".new";
  fs::copy_file(from, staged, fs::copy_options::overwrite_existing);
  fs::rename(staged, to);
}

void LaySnapshot(const fs::path& prefix, const std::string& t) {
  Lay(FIXTURES / "nfs" / "both" / t / "proc/net/rpc/nfs", prefix / "proc/net/rpc/nfs");
  Lay(FIXTURES / "nfs" / "both" / t / "proc/net/rpc/nfsd", prefix / "proc/net/rpc/nfsd");
  Lay(FIXTURES / "nfs-io" / "one-mount" / t / "proc/self/mountstats", prefix / "proc/self/mountstats");
}

}  // namespace

TEST(SchedulerKafka, NfsAndDiskInventoryRecordsReachTheBroker) {
  TestPeers::KafkaTestBroker broker(1, {{"metrics", 1}});
  TestSupport::TempDir dir;
  const auto cache = dir.path() / "cache";
  fs::create_directories(cache);
  const fs::path prefix = dir.path() / "host";
  LaySnapshot(prefix, "t0");
  TestSupport::BlockDeviceTree(prefix).AddStandardHost();
  TestSupport::ScopedEnv prefixEnv("XKT_FS_PREFIX", prefix.string());
  // A 1-second interval is not one the configuration accepts.
  TestSupport::ScopedEnv validation("NO_INTERVAL_VALIDATION", "1");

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

  std::vector<Common::Metrics::MetricGroupDescription> descriptions;
  for (const char* name : {"NFS", "NFS_IO", "Disk_Inventory"}) {
    Common::Metrics::MetricGroupDescription description(name, "metrics", 1000);
    description.SetCollectResources(true);
    descriptions.push_back(description);
  }
  Common::DriverTools tools;
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 3u);

  std::atomic<bool> interrupt{false};
  Common::MetricGroupScheduler scheduler(client, &interrupt);
  for (const auto& group : groups) {
    scheduler.AddMetricGroup(group);
  }
  scheduler.Start();
  // The disk inventory sends from its first cycle; the counter groups have
  // stored their first reading by then and difference the next snapshot.
  ASSERT_EQ(TestPeers::ConsumeRecords(broker.Bootstrap(), "metrics", 1, 30s).size(), 1u);
  LaySnapshot(prefix, "t1");

  const std::set<std::string> expected = {"Disk_Inventory", "NFS_Client", "NFS_Server", "NFS_IO_By_Mount",
                                          "NFS_IO_Summary"};
  std::set<std::string> names;
  std::vector<TestPeers::KafkaRecord> records;
  TestSupport::WaitFor(
      [&] {
        records = TestPeers::ConsumeRecords(broker.Bootstrap(), "metrics", 10000, 1s);
        names.clear();
        for (const auto& record : records) {
          names.insert(json::parse(record.payload)["groupName"].get<std::string>());
        }
        return names == expected;
      },
      30s, 0ms);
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
