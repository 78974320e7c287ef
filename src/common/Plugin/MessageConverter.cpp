/*
 * Converts one collection cycle's plug-in messages in place: each gets the group interval in
 * milliseconds, an "identifier" is replaced by its GUID from the identifier manager, a "resource"
 * becomes a property and a "_By_Resource" group name, and every message gets a "new_data"
 * property. Summary and properties records are gathered separately and appended only after the
 * loop, so the vector is not grown while it is being iterated. Metric-name sets per key and the
 * summary keys already seen are kept across calls.
 */
#include "common/Plugin/MessageConverter.h"

#include <cstdint>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/Plugin/IntervalMessage.h"
#include "common/Plugin/PropertiesMessage.h"

namespace Common::Plugin {

namespace {

nlohmann::json Property(const std::string& name, const std::string& value) {
  return {{"property_name", name}, {"property_value", value}};
}

}  // namespace

MessageConverter::MessageConverter(boost::posix_time::time_duration collectionInterval)
    : m_collectionInterval(collectionInterval) {}

MessageConverter::MessageConverter(boost::posix_time::time_duration collectionInterval,
                                   const std::string& cacheFilename, const std::string& schemaFilename)
    : m_collectionInterval(collectionInterval), m_identifierManager(cacheFilename, schemaFilename) {}

void MessageConverter::convertMessages(std::vector<nlohmann::json>& messages) {
  // Integer division truncates: a 60-second interval gives 60000000 / 1000 = 60000.
  const std::int64_t intervalMs = m_collectionInterval.total_microseconds() / 1000;
  std::unordered_set<std::string> summariesThisCall;
  std::vector<nlohmann::json> added;

  for (auto& message : messages) {
    message["expected_interval"] = intervalMs;
    message["interval"] = intervalMs;

    // The key is the identifier, then the resource, then the final group name: identifier "h1",
    // resource "r" and group "G" give "h1rG_By_Resource".
    std::string newDataKey;
    std::string guid;
    if (message.contains("identifier")) {
      const std::string identifier = message["identifier"].get<std::string>();
      newDataKey += identifier;
      guid = m_identifierManager.getGuid(identifier);
      message["guid"] = guid;
      message.erase("identifier");
      if (m_identifierManager.needsMetaUpdate(identifier)) {
        added.push_back(PropertiesMessage(identifier, guid, "Plugin", intervalMs).getJSON());
      }
    }

    if (message.contains("resource")) {
      const std::string resource = message["resource"].get<std::string>();
      newDataKey += resource;
      message["properties"].push_back(Property("Resource", resource));
      message.erase("resource");
      // Read with at(), so a message with a resource but no "groupName" throws.
      const std::string groupName = message.at("groupName").get<std::string>();
      message["groupName"] = groupName + "_By_Resource";

      const std::string summaryKey = groupName + guid;
      // Only one summary per group name and GUID in a call, however many resources share them.
      if (summariesThisCall.insert(summaryKey).second) {
        // True only the first time this converter ever sees the key, across all calls.
        const bool first = m_firstIntervalMessageMap.emplace(summaryKey, true).second;
        added.push_back(IntervalMessage(groupName + "_Summary", guid, first, intervalMs, intervalMs).getJSON());
      }
    }

    newDataKey += message.at("groupName").get<std::string>();
    message["properties"].push_back(Property("new_data", hasNewData(newDataKey, message) ? "true" : "false"));
  }

  for (auto& record : added) {
    messages.push_back(std::move(record));
  }
}

bool MessageConverter::hasNewData(const std::string& newDataKey, const nlohmann::json& message) {
  // A message the output schema should have refused (no "metrics", an entry
  // without a string "metricName") counts with the names it does have.
  std::set<std::string> names;
  const auto metrics = message.find("metrics");
  if (metrics != message.end() && metrics->is_array()) {
    for (const auto& metric : *metrics) {
      if (!metric.is_object()) {
        continue;
      }
      const auto name = metric.find("metricName");
      if (name != metric.end() && name->is_string()) {
        names.insert(name->get<std::string>());
      }
    }
  }
  auto entry = m_metricNameMap.find(newDataKey);
  if (entry == m_metricNameMap.end()) {
    m_metricNameMap.emplace(newDataKey, std::move(names));
    return true;
  }
  // Replacing the stored set means the next message compares against this one, not the first.
  const bool changed = entry->second != names;
  entry->second = std::move(names);
  return changed;
}

}  // namespace Common::Plugin
