#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/metrics/MetricGroup.h"
#include "support/ClockOverride.h"

namespace GroupTest {

// One cycle as the scheduler runs it at the clock's current time:
// GatherStatistics, DoCalculations, the records serialized, then the
// end-of-cycle new-data rule (raised again only in a new UTC hour).
struct CycleResult {
  bool send;
  nlohmann::json records;
};

inline CycleResult RunCycle(Common::Metrics::MetricGroup& group, const TestSupport::ClockOverride& clock) {
  group.GatherStatistics();
  CycleResult result{group.DoCalculations(), nlohmann::json::array()};
  group.Serialize(result.records);
  group.SetNewData(group.IsNewHour(group.GetGridPoint(clock.Utc())));
  return result;
}

// One record as a group serializes it.
inline nlohmann::json Record(const std::string& name, std::int64_t intervalMs, std::int64_t expectedMs,
                             const nlohmann::json& metrics,
                             const std::vector<std::pair<std::string, std::string>>& properties) {
  nlohmann::json props = nlohmann::json::array();
  for (const auto& [key, value] : properties) {
    props.push_back({{"property_name", key}, {"property_value", value}});
  }
  return {{"expected_interval", expectedMs},
          {"groupName", name},
          {"interval", intervalMs},
          {"metrics", metrics},
          {"properties", props}};
}

// The values of one property over a cycle's records ("" where a record lacks it).
inline std::vector<std::string> PropertyColumn(const nlohmann::json& records, const std::string& property) {
  std::vector<std::string> column;
  for (const auto& record : records) {
    std::string value;
    for (const auto& p : record["properties"]) {
      if (p["property_name"] == property) {
        value = p["property_value"];
      }
    }
    column.push_back(value);
  }
  return column;
}

}  // namespace GroupTest
