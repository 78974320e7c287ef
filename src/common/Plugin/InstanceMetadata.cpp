/*
 * Converts InstanceMetadata to and from a JSON object with the string members "name" and "state",
 * which the JSON library finds through argument-dependent lookup.
 */
#include "common/Plugin/InstanceMetadata.h"

#include <nlohmann/json.hpp>

namespace Common::Plugin {

void to_json(nlohmann::json& json, const InstanceMetadata& metadata) {
  json = nlohmann::json{{"name", metadata.m_name}, {"state", metadata.m_state}};
}

void from_json(const nlohmann::json& json, InstanceMetadata& metadata) {
  metadata.m_name = json.at("name").get<std::string>();
  metadata.m_state = json.at("state").get<std::string>();
}

}  // namespace Common::Plugin
