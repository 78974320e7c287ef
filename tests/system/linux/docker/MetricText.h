#pragma once

#include <cstdint>
#include <string>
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

}  // namespace CGroupTest
