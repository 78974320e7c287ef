#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace Common::Metrics {

// The index order of the alternatives is part of the contract: code elsewhere
// switches on index().
using MetricValue = std::variant<std::string, double, std::uint32_t, std::int32_t, std::uint64_t, std::int64_t>;

// A named, typed measurement of one record. The members are public because
// reductions rename and re-value metrics in place.
class Metric {
 public:
  Metric(std::string name, MetricValue value) : m_name(std::move(name)), m_value(std::move(value)) {}

  Metric(const Metric&) = default;
  Metric& operator=(const Metric&) = default;
  // A moved-from metric is left with an empty name, so that it can never be
  // mistaken for the one it was moved into.
  Metric(Metric&& other) noexcept : m_name(std::move(other.m_name)), m_value(std::move(other.m_value)) {
    other.m_name.clear();
  }
  Metric& operator=(Metric&& other) noexcept {
    if (this != &other) {
      m_name = std::move(other.m_name);
      m_value = std::move(other.m_value);
      other.m_name.clear();
    }
    return *this;
  }
  ~Metric() = default;

  const std::string& GetName() const { return m_name; }

  // No conversion between alternatives: reading a uint32 metric as uint64
  // throws std::bad_variant_access, so a caller that guesses the type wrong
  // fails loudly instead of reading garbage.
  template <typename T>
  const T& GetValue() const {
    return std::get<T>(m_value);
  }
  const MetricValue& GetVariant() const { return m_value; }

  // Default stream formatting: doubles with 6 significant digits.
  std::string GetValueAsString() const;

  void SetValue(MetricValue value) { m_value = std::move(value); }

  // Sets "metricName" and "value" in the given object. A string value throws
  // after "metricName" has been written.
  void Serialize(nlohmann::json& object) const;

  std::string m_name;
  MetricValue m_value;
};

}  // namespace Common::Metrics
