// The process data group as the factory builds it, run by the scheduler on a
// 2-second grid over the real /proc, its records produced by the real Kafka
// client to a Kafka-protocol broker and read back by a real consumer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/metrics/MetricGroupDescription.h"
#include "support/ChildProcess.h"
#include "support/SchedulerKafkaRun.h"
#include "support/ScopedEnv.h"
#include "system/linux/MetricGroupFactory.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const char* const GUID = "0b7f3c1d-8e2a-4f6b-a9d4-5e1c7a2b3f90";
constexpr std::size_t TOP = 5;

std::string Property(const json& message, const std::string& name) {
  for (const auto& property : message["properties"]) {
    if (property["property_name"] == name) {
      return property["property_value"];
    }
  }
  return "";
}

bool IsSummary(const json& message) {
  return message["groupName"] == "Process_Data" && message["metrics"].size() == 1 &&
         message["metrics"][0]["metricName"] == "Process_Count";
}

}  // namespace

TEST(SchedulerKafka, ProcessDataReachesTheBrokerInOrder) {
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", std::nullopt);
  // A 2-second interval is not one the configuration accepts.
  TestSupport::ScopedEnv validation("NO_INTERVAL_VALIDATION", "1");

  // More commands than the ranking keeps, whatever else the host runs.
  std::vector<std::unique_ptr<TestSupport::ChildProcess>> children;
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"sleep", "60"},
                                             {"tail", "-f", "/dev/null"},
                                             {"sh", "-c", "sleep 60; true"},
                                             {"timeout", "60", "sleep", "60"},
                                             {"perl", "-e", "sleep 60"},
                                             {"nice", "sh", "-c", "sleep 61; true"}}) {
    children.push_back(std::make_unique<TestSupport::ChildProcess>());
    ASSERT_EQ(children.back()->Start(command), 0) << command[0];
  }

  TestSupport::SchedulerKafkaRun run("processes", GUID);

  Common::DriverTools tools;
  Common::Config::Collection::ProcessDataConfig settings;
  settings.Parse({{"GroupName", "Process_Data"}, {"Config", "cpu,5"}, {"Workloads", "Command"}});
  tools.SetProcessDataConfiguration(settings);
  std::vector<Common::Metrics::MetricGroupDescription> descriptions{
      Common::Metrics::MetricGroupDescription("Process_Data", "processes", 2000)};
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 1u);

  run.Start(groups);

  // One cycle's records: the summary, the workloads and their remainder, the
  // empty record, the processes and their remainder.
  const std::size_t cycle = 1 + (TOP + 1) + 1 + (TOP + 1);
  const auto records = run.ConsumeUntil([&](const auto& read) { return read.size() >= cycle; }, 30s);
  run.Stop();
  std::vector<json> messages;
  for (const auto& record : records) {
    messages.push_back(json::parse(record.payload));
  }

  ASSERT_GE(messages.size(), cycle);
  std::size_t at = 0;
  EXPECT_TRUE(IsSummary(messages[at])) << messages[at].dump();
  ++at;
  for (std::size_t i = 0; i <= TOP; ++i, ++at) {
    SCOPED_TRACE(messages[at].dump());
    EXPECT_EQ(messages[at]["groupName"], "Workload");
    EXPECT_NE(Property(messages[at], "Resource"), "");
    EXPECT_EQ(messages[at]["properties"].back()["property_name"], "Resource");
  }
  EXPECT_EQ(Property(messages[at - 1], "Resource"), "<Other>") << "the workloads' remainder";
  EXPECT_EQ(messages[at]["groupName"], "Workload");
  EXPECT_TRUE(messages[at]["metrics"].empty()) << messages[at].dump();
  EXPECT_TRUE(messages[at]["properties"].empty());
  ++at;
  for (std::size_t i = 0; i <= TOP; ++i, ++at) {
    SCOPED_TRACE(messages[at].dump());
    EXPECT_EQ(messages[at]["groupName"], "Process_Data");
    EXPECT_NE(Property(messages[at], "PID"), "");
  }
  EXPECT_EQ(Property(messages[at - 1], "PID"), "-1") << "the processes' remainder";
  for (std::size_t i = 0; i < cycle; ++i) {
    SCOPED_TRACE(messages[i].dump());
    EXPECT_EQ(messages[i]["guid"], GUID);
    EXPECT_TRUE(messages[i].contains("timestamp"));
    EXPECT_EQ(messages[i]["expected_interval"], 2000);
  }
}
