#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/metrics/MetricGroupDescription.h"
#include "support/FakeCapacity.h"
#include "support/SchedulerKafkaRun.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/MetricGroupFactory.h"
#include "system/linux/groups/DiskSpaceGroup.h"
#include "system/linux/groups/FileSystemGroup.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const GUID = "3b0d9a44-8f51-4d0e-b0a6-5e2f7c1d6a90";

// The groups on a 1-second grid to "metrics", with resources; the first one,
// disk space, limited to the file system types.
std::vector<Common::Metrics::MetricGroupDescription> EverySecond(std::initializer_list<const char*> names,
                                                                 const std::string& diskSpaceTypes) {
  std::vector<Common::Metrics::MetricGroupDescription> descriptions;
  for (const char* name : names) {
    Common::Metrics::MetricGroupDescription description(name, "metrics", 1000);
    description.SetCollectResources(true);
    descriptions.push_back(description);
  }
  descriptions[0].SetOptionalConfig(diskSpaceTypes);
  return descriptions;
}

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

  auto descriptions = EverySecond({"Disk_Space", "File_System_Inventory", "Network_IO"}, "ext,xfs");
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

// A mount whose capacity query never answers (held by the capacity seam, with
// a deadline of 300 ms in place of 5 s): every cycle of both groups still
// reaches the broker with the other mounts, and the hung one is asked once.
TEST(MountNetworkKafka, AMountThatNeverAnswersCostsOnlyItself) {
  TestSupport::TempDir dir;
  const fs::path prefix = dir.path() / "host";
  fs::create_directories(prefix / "proc" / "1");
  std::ofstream(prefix / "proc" / "1" / "mounts") << "/dev/sda1 / ext4 rw 0 0\n"
                                                  << "/dev/fuse0 /fuse ext4 rw 0 0\n"
                                                  << "/dev/sdc1 /data ext4 rw 0 0\n";
  TestSupport::FakeCapacity capacity;
  capacity.Set(prefix.string() + "/", {4096, 1000, 250, 500});
  capacity.Set(prefix.string() + "/data", {512, 4000, 3000, 100});
  capacity.Hold(prefix.string() + "/fuse");
  TestSupport::ScopedEnv prefixVariable("XKT_FS_PREFIX", prefix.string());
  TestSupport::ScopedEnv noValidation("NO_INTERVAL_VALIDATION", "1");
  TestSupport::SchedulerKafkaRun run("metrics", GUID);

  auto descriptions = EverySecond({"Disk_Space", "File_System_Inventory"}, "ext");
  Common::DriverTools tools;
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 2u);
  std::dynamic_pointer_cast<System::Groups::DiskSpaceGroup>(groups[0])->SetCapacityQueryDeadline(300ms);
  std::dynamic_pointer_cast<System::Groups::FileSystemGroup>(groups[1])->SetCapacityQueryDeadline(300ms);

  run.Start(groups);
  // The cycles' observation times, per record kind, with what they held.
  std::map<std::string, std::map<std::string, std::set<std::string>>> cycles;
  run.ConsumeUntil(
      [&](const auto& records) {
        cycles.clear();
        for (const auto& record : records) {
          const json message = json::parse(record.payload);
          std::string resource = "(summary)";
          for (const auto& property : message["properties"]) {
            if (property["property_name"] == "Resource") {
              resource = property["property_value"].get<std::string>();
            }
          }
          cycles[message["groupName"].get<std::string>()][message["timestamp"].get<std::string>()].insert(resource);
        }
        return cycles["Disk_Space_Summary"].size() >= 5 && cycles["File_System_Inventory"].size() >= 5;
      },
      30s);
  run.Stop();
  capacity.Release(prefix.string() + "/fuse");

  const std::set<std::string> spaceCycle = {"/", "/data"};
  const std::set<std::string> inventoryCycle = {"/", "/data", "(summary)"};
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::set<std::string>>>{
           {"Disk_Space_By_File_System", spaceCycle}, {"File_System_Inventory", inventoryCycle}}) {
    ASSERT_GE(cycles[name].size(), 5u) << name;
    // The latest cycle may have been read half delivered.
    cycles[name].erase(std::prev(cycles[name].end()));
    for (const auto& [timestamp, resources] : cycles[name]) {
      EXPECT_EQ(resources, expected) << name << " at " << timestamp;
    }
  }
  // One second apart, none missing: the hung mount held up no cycle after
  // the first (whose 300 ms wait stays within its interval).
  const auto& summaries = cycles["Disk_Space_Summary"];
  const auto first = boost::posix_time::time_from_string(summaries.begin()->first.substr(0, 23));
  const auto last = boost::posix_time::time_from_string(summaries.rbegin()->first.substr(0, 23));
  EXPECT_EQ((last - first).total_seconds() + 1, static_cast<long>(summaries.size()));
  EXPECT_EQ(capacity.QueryCount(prefix.string() + "/fuse"), 1u);
}
