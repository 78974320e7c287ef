#pragma once

#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace Common::Metrics {

// A named text attribute of a record ("Resource", "new_data", ...). The
// members are public because reductions read and overwrite them directly.
class Property {
 public:
  Property(std::string name, std::string value) : m_name(std::move(name)), m_value(std::move(value)) {}

  const std::string& GetName() const { return m_name; }
  const std::string& GetValue() const { return m_value; }
  void SetValue(std::string value) { m_value = std::move(value); }

  // Sets "property_name" and "property_value" (always a JSON string).
  void Serialize(nlohmann::json& object) const;

  std::string m_name;
  std::string m_value;
};

}  // namespace Common::Metrics
