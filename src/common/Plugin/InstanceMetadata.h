#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace Common::Plugin {

// What a heartbeat tells about one plug-in: its name and state text.
class InstanceMetadata {
 public:
  InstanceMetadata() = default;
  InstanceMetadata(std::string name, std::string state) : m_name(std::move(name)), m_state(std::move(state)) {}

  const std::string& getName() const { return m_name; }
  const std::string& getState() const { return m_state; }

  bool operator==(const InstanceMetadata&) const = default;

  std::string m_name;
  std::string m_state;
};

// {"name": ..., "state": ...}
void to_json(nlohmann::json& json, const InstanceMetadata& metadata);
// Throws the JSON library's error for a missing key or a value that is not a
// string.
void from_json(const nlohmann::json& json, InstanceMetadata& metadata);

}  // namespace Common::Plugin
