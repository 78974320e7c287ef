// The factory-built System_Properties group run by the scheduler and handed
// to the real Kafka client: its record reaches the test broker right after
// start, before the group's first grid point.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/metrics/MetricGroupDescription.h"
#include "common/properties/CpuID.h"
#include "support/LoopbackServer.h"
#include "support/SchedulerKafkaRun.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/MetricGroupFactory.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The scheduler run is given this GUID, and the consumed message must carry it back in its guid
// field.
const char* const GUID = "6f1c2a7e-2d7b-4c1e-9a55-0c3e1f7b9d10";

// A guest with the hypervisor bit; the EC2 service answers.
Common::Properties::CpuIDRegisters GuestCpuID(std::uint32_t leaf, std::uint32_t) {
  // Leaf 1 sets only bit 31 of the third register, and every other leaf and register returns zero.
  return leaf == 1 ? Common::Properties::CpuIDRegisters{0, 0, 0x80000000U, 0} : Common::Properties::CpuIDRegisters{};
}

}  // namespace

TEST(SystemPropertiesKafka, RecordReachesTheBrokerRightAfterStart) {
  TestSupport::TempDir dir;
  const fs::path fixtures = DARNU_FIXTURES_DIR;
  const fs::path prefix = dir.path() / "prefix";
  fs::create_directories(prefix);
  fs::copy(fixtures / "proc" / "x86-host", prefix, fs::copy_options::recursive);
  fs::copy(fixtures / "heartbeat" / "os-release-quoted", prefix, fs::copy_options::recursive);
  // overwrite_existing is needed because this fixture replaces files already copied from x86-host.
  // Without it, fs::copy reports an error on the existing file.
  fs::copy(fixtures / "groups" / "system-properties" / "max-freq-3500000", prefix,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // Both overrides are undone when these guards leave scope, at the end of the test.
  TestSupport::ScopedEnv fsPrefix("XKT_FS_PREFIX", prefix.string());
  TestSupport::ScopedEnv hostName("XKT_HOSTNAME", "kafka-host");
  Common::Properties::CpuID::SetCpuIDFunction(&GuestCpuID);
  // The fake metadata service answers these three paths with status 200. The instance properties
  // checked below come from those bodies.
  TestSupport::FakeMetadataServer metadata({{"/latest/meta-data/instance-type", {200, "m5.xlarge"}},
                                            {"/latest/meta-data/instance-id", {200, "i-0feedface"}},
                                            {"/latest/meta-data/placement/availability-zone", {200, "eu-west-1b"}}});
  metadata.Install();
  TestSupport::SchedulerKafkaRun run("properties", GUID);

  // Interval 0: the description's validation makes it 60000 ms, so a record
  // within seconds can only come from the send-at-start-up rule.
  Common::DriverTools tools;
  std::vector<Common::Metrics::MetricGroupDescription> descriptions{
      Common::Metrics::MetricGroupDescription("System_Properties", "properties", 0)};
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 1u);

  // The timer starts just before Start, so elapsed covers start-up, collection, sending and
  // consuming.
  const auto start = std::chrono::steady_clock::now();
  run.Start(groups);
  // Consume waits up to 20 s for one record. The 15 s bound below is what ties the record to
  // start-up rather than to the first grid point.
  const auto records = run.Consume(1, 20s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  run.Stop();
  // The real CPUID function is restored before any assertion. An ASSERT failure below would
  // otherwise leave the fake in place for later tests.
  Common::Properties::CpuID::SetCpuIDFunction(nullptr);

  ASSERT_EQ(records.size(), 1u);
  EXPECT_LT(elapsed, 15s);
  const json message = json::parse(records[0].payload);
  EXPECT_EQ(message["groupName"], "System_Properties");
  EXPECT_EQ(message["guid"], GUID);
  EXPECT_EQ(message["expected_interval"], 60000);
  // Zero marks the first collection, while expected_interval holds the validated 60000 ms.
  EXPECT_EQ(message["interval"], 0) << "the first collection";
  EXPECT_TRUE(message["metrics"].empty());
  std::map<std::string, std::string> properties;
  std::vector<std::string> names;
  for (const auto& property : message["properties"]) {
    // names keeps every entry, duplicates included, while the map keeps one value per name. The
    // count below is therefore taken from names.
    names.push_back(property["property_name"]);
    properties[property["property_name"]] = property["property_value"];
  }
  EXPECT_EQ(names.size(), 21u) << message.dump();
  EXPECT_EQ(properties["Node_Name"], "kafka-host");
  EXPECT_EQ(properties["OS_Release"], "Ubuntu 20.04.6 LTS");
  EXPECT_EQ(properties["Virtualization"], "AWS_EC2_Instance");
  EXPECT_EQ(properties["Speed"], "3500.000");
  EXPECT_EQ(properties["Instance_Type"], "m5.xlarge");
  EXPECT_EQ(properties["Instance_ID"], "i-0feedface");
  EXPECT_EQ(properties["Availability_Zone"], "eu-west-1b");
  EXPECT_EQ(properties["Memory"], "0.016");
  EXPECT_EQ(properties["new_data"], "true");
  // No request to the fake metadata server failed its header check.
  EXPECT_EQ(metadata.HeaderMismatches(), 0u);
}
