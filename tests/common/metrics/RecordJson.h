#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <nlohmann/json.hpp>

#include "common/metrics/MetricMessage.h"

namespace TestSupport {

// Records are compared through the metric model's own JSON text, with the
// header fields that a message does not carry (sort value) added, so that a
// metric's alternative (1 against 1.0) is part of every comparison.
inline nlohmann::json RecordToJson(const Common::Metrics::MetricMessage& record) {
  nlohmann::json metrics = nlohmann::json::array();
  for (const auto& metric : record.second.first) {
    nlohmann::json object(nlohmann::json::value_t::object);
    metric.Serialize(object);
    metrics.push_back(std::move(object));
  }
  nlohmann::json properties = nlohmann::json::array();
  for (const auto& property : record.second.second) {
    nlohmann::json object(nlohmann::json::value_t::object);
    property.Serialize(object);
    properties.push_back(std::move(object));
  }
  return {{"groupName", record.first.m_name},
          {"interval", record.first.m_actualInterval.total_milliseconds()},
          {"sortValue", record.first.m_sortValue},
          {"metrics", std::move(metrics)},
          {"properties", std::move(properties)}};
}

inline std::string ToJson(const Common::Metrics::MetricMessage& record) {
  return RecordToJson(record).dump();
}

inline std::string ToJson(const Common::Metrics::MetricMessageList& records) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& record : records) {
    list.push_back(RecordToJson(record));
  }
  return list.dump(1);
}

// Builds a record for a test: name, sort value, metrics and properties, over
// a 60-second interval unless given.
inline Common::Metrics::MetricMessage Record(
    std::vector<Common::Metrics::Metric> metrics, std::vector<Common::Metrics::Property> properties,
    double sortValue = 0.0, const std::string& name = "Process_Data",
    boost::posix_time::time_duration interval = boost::posix_time::seconds(60)) {
  return {Common::Metrics::CollectionData(name, interval, sortValue), {std::move(metrics), std::move(properties)}};
}

}  // namespace TestSupport
