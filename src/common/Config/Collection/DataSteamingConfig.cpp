/*
 * Fills a DataStreamingConfig from the "DataStreaming" object. Parse matches "type" without regard
 * to case and stores the canonical spelling. Only for Scheduled does it read both hours through
 * ReadHour, which sends every value through validateTime before narrowing it to uint8. JSON
 * library errors are rethrown as std::runtime_error, and the type and hours are logged at debug
 * level once parsing succeeds.
 */
#include <cmath>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include "common/Config/Collection/DataStreamingConfig.h"
#include "common/logging/Log.h"

namespace Common::Config::Collection {

namespace {

constexpr const char* DATA_STREAMING_KEY = "DataStreaming";
constexpr const char* TYPE_KEY = "type";
constexpr const char* START_TIME_KEY = "start_time";
constexpr const char* END_TIME_KEY = "end_time";
constexpr const char* CONTINUOUS_WORD = "Continuous";
constexpr const char* SCHEDULED_WORD = "Scheduled";

[[noreturn]] void MissingKey(const std::string& key) {
  throw std::runtime_error("Data Streaming configuration keyword '" + key + "' is not present in the configuration");
}

// An hour is any JSON number, cut towards zero (5.7 is hour 5) before the
// range check.
std::uint8_t ReadHour(const nlohmann::json& streaming, const std::string& key) {
  if (!streaming.contains(key)) {
    MissingKey(key);
  }
  const auto& value = streaming.at(key);
  long long hour = 0;
  if (value.is_number_integer()) {
    hour = value.get<long long>();
  } else {
    // A non-integer is clamped into -1..24 before conversion, so a huge double cannot overflow
    // long long yet still fails validateTime. For example, 30.5 becomes 24 and -7.2 becomes -1,
    // and both are rejected.
    const double truncated = std::trunc(value.get<double>());  // type error for anything but a number
    hour = truncated < -1.0 ? -1 : (truncated > 24.0 ? 24 : static_cast<long long>(truncated));
  }
  DataStreamingConfig::validateTime(key, hour);
  // The narrowing cast cannot lose anything because validateTime has already limited hour to
  // 0..23.
  return static_cast<std::uint8_t>(hour);
}

}  // namespace

void DataStreamingConfig::validateTime(const std::string& label, long long hour) {
  if (hour < 0 || hour > 23) {
    throw std::runtime_error("Data Streaming '" + label + "' must be between 0 and 23");
  }
}

void DataStreamingConfig::Parse(const nlohmann::json& configuration) {
  try {
    if (!configuration.contains(DATA_STREAMING_KEY)) {
      MissingKey(DATA_STREAMING_KEY);
    }
    const auto& streaming = configuration.at(DATA_STREAMING_KEY);
    if (!streaming.contains(TYPE_KEY)) {
      MissingKey(TYPE_KEY);
    }
    const auto type = streaming.at(TYPE_KEY).get<std::string>();
    // "CONTINUOUS" and "continuous" both match, and the stored text is always the canonical word
    // rather than the configured spelling.
    if (boost::algorithm::iequals(type, CONTINUOUS_WORD)) {
      m_dataStreamingType = DataStreamingType::CONTINUOUS;
      m_dataStreamingTypeString = CONTINUOUS_WORD;
    } else if (boost::algorithm::iequals(type, SCHEDULED_WORD)) {
      m_dataStreamingType = DataStreamingType::SCHEDULED;
      m_dataStreamingTypeString = SCHEDULED_WORD;
    } else {
      throw std::runtime_error("Data Streaming type '" + type + "' is not valid");
    }
    // For Continuous the hour fields are not touched, so reparsing a Scheduled object as
    // Continuous keeps the earlier hours.
    if (m_dataStreamingType == DataStreamingType::SCHEDULED) {
      m_dataStreamingStartTime = ReadHour(streaming, START_TIME_KEY);
      m_dataStreamingEndTime = ReadHour(streaming, END_TIME_KEY);
      // Only equal hours are refused, for example start 5 and end 5. Unequal hours in either
      // order, such as 22 then 3, pass.
      if (m_dataStreamingStartTime == m_dataStreamingEndTime) {
        throw std::runtime_error(std::string("When using ") + SCHEDULED_WORD + " streaming, " + START_TIME_KEY +
                                 " and " + END_TIME_KEY + " cannot be equal");
      }
    }
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
  auto& log = Logging::Log::Get();
  log(Logging::debug) << "Data Streaming type: " << m_dataStreamingTypeString;
  log(Logging::debug) << "Data Streaming start time: " << static_cast<int>(m_dataStreamingStartTime);
  log(Logging::debug) << "Data Streaming end time: " << static_cast<int>(m_dataStreamingEndTime);
}

}  // namespace Common::Config::Collection
