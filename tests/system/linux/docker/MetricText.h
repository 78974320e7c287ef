#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/metrics/Metric.h"
#include "common/metrics/Property.h"

namespace CGroupTest {

using Values = std::vector<std::pair<std::string, std::uint64_t>>;
using Props = std::vector<std::pair<std::string, std::string>>;

// Metrics as (name, value) in order; every value must be unsigned 64-bit.
inline Values ValuesOf(const std::vector<Common::Metrics::Metric>& metrics) {
  Values values;
  for (const auto& metric : metrics) {
    values.emplace_back(metric.GetName(), metric.GetValue<std::uint64_t>());
  }
  return values;
}

inline Props PropsOf(const std::vector<Common::Metrics::Property>& properties) {
  Props props;
  for (const auto& property : properties) {
    props.emplace_back(property.GetName(), property.GetValue());
  }
  return props;
}

// One reading as (name, value) metrics and (name, value) properties, to
// compare whole with what a container or pod read.
struct Record {
  Values metrics;
  Props properties;
  bool operator==(const Record&) const = default;
};

inline Record RecordOf(
    const std::tuple<std::vector<Common::Metrics::Metric>, std::vector<Common::Metrics::Property>>& data) {
  return {ValuesOf(std::get<0>(data)), PropsOf(std::get<1>(data))};
}

inline std::vector<Record> RecordsOf(
    const std::vector<std::tuple<std::vector<Common::Metrics::Metric>, std::vector<Common::Metrics::Property>>>& data) {
  std::vector<Record> records;
  for (const auto& one : data) {
    records.push_back(RecordOf(one));
  }
  return records;
}

inline std::ostream& operator<<(std::ostream& out, const Record& record) {
  for (const auto& [name, value] : record.metrics) {
    out << name << "=" << value << " ";
  }
  for (const auto& [name, value] : record.properties) {
    out << name << ":" << value << " ";
  }
  return out;
}

}  // namespace CGroupTest
