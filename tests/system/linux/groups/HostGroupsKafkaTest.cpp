// The host counter groups built by the factory, run by the scheduler on a
// 1-second grid and sent through the real Kafka client to the test broker,
// read back by a real consumer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/metrics/MetricGroupDescription.h"
#include "support/HostSnapshots.h"
#include "support/SchedulerKafkaRun.h"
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
  TestSupport::TempDir temp;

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

  TestSupport::SchedulerKafkaRun run("metrics", GUID);
  run.Start(groups);
  // The first cycle comes at the next whole second; the later ones see the
  // counters of t1.
  std::this_thread::sleep_for(1500ms);
  LayAtomically(host, FIXTURES / "groups" / "disk-io" / "basic" / "t1");
  LayAtomically(host, FIXTURES / "groups" / "memory" / "with-available" / "t1");
  LayAtomically(host, FIXTURES / "groups" / "kernel" / "counters" / "t1");

  const std::set<std::string> expected = {"Kernel_Queue", "Kernel_Details", "Disk_IO_By_Disk", "Disk_IO_Summary",
                                          "Memory"};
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
