#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Common::Plugin {

// A summary record: no metrics, the single property "new_data".
class IntervalMessage {
 public:
  IntervalMessage(const std::string& groupName, const std::string& guid, bool newData, std::int64_t intervalMs,
                  std::int64_t expectedIntervalMs);
  const nlohmann::json& getJSON() const { return m_json; }

 private:
  nlohmann::json m_json;
};

}  // namespace Common::Plugin
