#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Common::Plugin {

// Template of the properties record sent for a plug-in identifier.
inline constexpr const char* BASE_PROPERTIES_MESSAGE =
    R"({"groupName": "System_Properties","metrics": [],"properties": [{"property_name": "new_data","property_value": "true"},{"property_name": "System_Name","property_value": "Plugin"}]})";

// The "System_Properties" record of one plug-in identifier: published under
// the identifier's GUID, it names the identifier as "Node_Name".
class PropertiesMessage {
 public:
  PropertiesMessage(const std::string& identifier, const std::string& guid, const std::string& type,
                    std::int64_t intervalMs);
  const nlohmann::json& getJSON() const { return m_json; }

 private:
  nlohmann::json m_json;
};

}  // namespace Common::Plugin
