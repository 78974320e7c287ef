// The NFS, NFS I/O and disk inventory groups as the factory builds them, run
// by the scheduler on a 1-second grid over a host tree, their records
// produced by the real Kafka client to a Kafka-protocol broker and read back
// by a real consumer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/metrics/MetricGroupDescription.h"
#include "support/BlockDeviceTree.h"
#include "support/SchedulerKafkaRun.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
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
  TestSupport::TempDir dir;
  const fs::path prefix = dir.path() / "host";
  LaySnapshot(prefix, "t0");
  TestSupport::BlockDeviceTree(prefix).AddStandardHost();
  TestSupport::ScopedEnv prefixEnv("XKT_FS_PREFIX", prefix.string());
  // A 1-second interval is not one the configuration accepts.
  TestSupport::ScopedEnv validation("NO_INTERVAL_VALIDATION", "1");
  TestSupport::SchedulerKafkaRun run("metrics", GUID);

  std::vector<Common::Metrics::MetricGroupDescription> descriptions;
  for (const char* name : {"NFS", "NFS_IO", "Disk_Inventory"}) {
    Common::Metrics::MetricGroupDescription description(name, "metrics", 1000);
    description.SetCollectResources(true);
    descriptions.push_back(description);
  }
  Common::DriverTools tools;
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 3u);

  run.Start(groups);
  // The disk inventory sends from its first cycle; the counter groups have
  // stored their first reading by then and difference the next snapshot.
  ASSERT_EQ(run.Consume(1, 30s).size(), 1u);
  LaySnapshot(prefix, "t1");

  const std::set<std::string> expected = {"Disk_Inventory", "NFS_Client", "NFS_Server", "NFS_IO_By_Mount",
                                          "NFS_IO_Summary"};
  const auto records = run.ConsumeUntilNames(expected, 30s);
  run.Stop();

  EXPECT_EQ(TestSupport::SchedulerKafkaRun::Names(records), expected);
  for (const auto& record : records) {
    SCOPED_TRACE(record.payload);
    const json message = json::parse(record.payload);
    EXPECT_EQ(message["guid"], GUID);
    EXPECT_EQ(message["expected_interval"], 1000);
    EXPECT_EQ(message["properties"].back()["property_name"], "new_data");
  }
}
