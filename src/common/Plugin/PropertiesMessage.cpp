/*
 * Builds the properties record from the template, stamps the GUID and interval, and appends
 * "Node_Name" and "Virtualization" after the template's two properties.
 */
#include "common/Plugin/PropertiesMessage.h"

#include "common/utils/JsonText.h"

namespace Common::Plugin {

PropertiesMessage::PropertiesMessage(const std::string& identifier, const std::string& guid, const std::string& type,
                                     std::int64_t intervalMs)
    : m_json(Common::Utils::ParseJson(BASE_PROPERTIES_MESSAGE)) {
  m_json["guid"] = guid;
  m_json["expected_interval"] = intervalMs;
  m_json["interval"] = intervalMs;
  m_json["properties"].push_back({{"property_name", "Node_Name"}, {"property_value", identifier}});
  m_json["properties"].push_back({{"property_name", "Virtualization"}, {"property_value", type}});
}

}  // namespace Common::Plugin
