/*
 * Builds the whole record in the constructor: empty metrics, the group name, both intervals in
 * milliseconds, a GUID only when one is given, and one property.
 */
#include "common/Plugin/IntervalMessage.h"

#include "common/utils/JsonText.h"

namespace Common::Plugin {

IntervalMessage::IntervalMessage(const std::string& groupName, const std::string& guid, bool newData,
                                 std::int64_t intervalMs, std::int64_t expectedIntervalMs)
    : m_json(Common::Utils::ParseJson(R"({"metrics": [],"properties": []})")) {
  m_json["groupName"] = groupName;
  m_json["expected_interval"] = expectedIntervalMs;
  m_json["interval"] = intervalMs;
  // Without a GUID the Kafka client gives the record the host's.
  if (!guid.empty()) {
    m_json["guid"] = guid;
  }
  // new_data is stored as the text "true" or "false", not as a JSON boolean.
  m_json["properties"].push_back({{"property_name", "new_data"}, {"property_value", newData ? "true" : "false"}});
}

}  // namespace Common::Plugin
