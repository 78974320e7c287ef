#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace Common::Config::Collection {

enum class DataStreamingType : std::uint8_t { UNKNOWN = 0, CONTINUOUS = 1, SCHEDULED = 2 };

// The "DataStreaming" object of the collector configuration: messages go out
// at any time ("Continuous") or only within a daily window of local hours
// ("Scheduled"), from the start hour up to, not including, the end hour; the
// window may wrap past midnight.
class DataStreamingConfig {
 public:
  DataStreamingConfig() = default;
  DataStreamingConfig(DataStreamingType type, std::string typeString, std::uint8_t startHour, std::uint8_t endHour)
      : m_dataStreamingType(type),
        m_dataStreamingTypeString(std::move(typeString)),
        m_dataStreamingStartTime(startHour),
        m_dataStreamingEndTime(endHour) {}

  // Reads "DataStreaming" from the whole configuration document. Throws
  // std::runtime_error with the reason; values stored before the failing key
  // stay stored.
  void Parse(const nlohmann::json& configuration);

  // Throws when the hour lies outside 0 to 23; `label` names the key.
  static void validateTime(const std::string& label, long long hour);

  DataStreamingType GetDataSteamingType() const { return m_dataStreamingType; }
  const std::string& GetDataSteamingTypeString() const { return m_dataStreamingTypeString; }
  std::uint8_t GetDataStreamingStartTime() const { return m_dataStreamingStartTime; }
  std::uint8_t GetDataStreamingEndTime() const { return m_dataStreamingEndTime; }

 private:
  DataStreamingType m_dataStreamingType = DataStreamingType::UNKNOWN;
  std::string m_dataStreamingTypeString = "Unknown";
  std::uint8_t m_dataStreamingStartTime = 0;
  std::uint8_t m_dataStreamingEndTime = 0;
};

}  // namespace Common::Config::Collection
