#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/metrics/MetricGroupDescription.h"
#include "support/SchedulerKafkaRun.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/MetricGroupFactory.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const GUID = "3b0d9a44-8f51-4d0e-b0a6-5e2f7c1d6a90";

}  // namespace

// The disk space, file system inventory and network groups as the factory
// builds them, on a 1-second grid, over a host tree of fixtures; the
// scheduler hands their records to the real Kafka client, a real consumer
// reads them back from the test broker.
TEST(MountNetworkKafka, EveryRecordNameReachesTheBroker) {
  TestSupport::TempDir dir;

  const fs::path fixtures(DARNU_FIXTURES_DIR);
  const fs::path prefix = dir.path() / "host";
  fs::create_directories(prefix / "proc" / "1" / "net");
  fs::copy_file(fixtures / "groups" / "mounts" / "host" / "t0" / "proc" / "1" / "mounts",
                prefix / "proc" / "1" / "mounts");
  fs::copy_file(fixtures / "proc" / "net-dev" / "proc" / "1" / "net" / "dev", prefix / "proc" / "1" / "net" / "dev");
  for (const char* directory : {"boot/efi", "var", "srv/my data", "data"}) {
    fs::create_directories(prefix / directory);
  }
  TestSupport::ScopedEnv prefixVariable("XKT_FS_PREFIX", prefix.string());
  TestSupport::ScopedEnv everyInterface("XKT_NETWORK_RESOURCES", "");
  // 1 second is no configurable interval.
  TestSupport::ScopedEnv noValidation("NO_INTERVAL_VALIDATION", "1");
  TestSupport::SchedulerKafkaRun run("metrics", GUID);

  std::vector<Common::Metrics::MetricGroupDescription> descriptions;
  for (const char* name : {"Disk_Space", "File_System_Inventory", "Network_IO"}) {
    Common::Metrics::MetricGroupDescription description(name, "metrics", 1000);
    description.SetCollectResources(true);
    descriptions.push_back(description);
  }
  descriptions[0].SetOptionalConfig("ext,xfs");
  Common::DriverTools tools;
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 3u);

  run.Start(groups);
  // Per cycle 6 disk space and 7 inventory records, and from the second
  // cycle on 5 network records: three cycles' worth.
  const auto records = run.Consume(49, 30s);
  run.Stop();

  std::map<std::string, std::size_t> names;
  std::set<std::string> mountPoints;
  for (const auto& record : records) {
    const json message = json::parse(record.payload);
    EXPECT_EQ(message["guid"], GUID);
    EXPECT_EQ(message["expected_interval"], 1000);
    ++names[message["groupName"].get<std::string>()];
    for (const auto& property : message["properties"]) {
      if (property["property_name"] == "Resource" && message["groupName"] == "File_System_Inventory") {
        mountPoints.insert(property["property_value"].get<std::string>());
      }
    }
  }
  for (const char* name : {"Disk_Space_By_File_System", "Disk_Space_Summary", "File_System_Inventory",
                           "Network_IO_By_Interface", "Network_IO_Summary"}) {
    EXPECT_GT(names[name], 0u) << name << " not received; " << json(names).dump();
  }
  EXPECT_EQ(mountPoints, (std::set<std::string>{"/", "/boot/efi", "/var", "/srv/my data", "/data"}));
}
