#include "common/Kafka/KafkaSendRules.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/Kafka/MessageCache.h"
#include "common/utils/Clock.h"

namespace Common::Kafka {

using Config::Collection::DataStreamingType;

namespace {

constexpr double BYTES_PER_MB = 1048576.0;
constexpr double SPARE_MB = 10.0;

bool AllDigits(const std::string& text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) {
    return false;
  }
  for (std::size_t i = from; i < from + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool StreamingWindowAllowsHour(const Config::Collection::DataStreamingConfig& streaming, int localHour) {
  if (streaming.GetDataSteamingType() != DataStreamingType::SCHEDULED) {
    return true;
  }
  const int start = streaming.GetDataStreamingStartTime();
  const int end = streaming.GetDataStreamingEndTime();
  if (start < end) {
    return start <= localHour && localHour < end;
  }
  if (start > end) {
    return localHour >= start || localHour < end;
  }
  return true;
}

bool StreamingWindowAllows(const Config::Collection::DataStreamingConfig& streaming) {
  if (streaming.GetDataSteamingType() != DataStreamingType::SCHEDULED) {
    return true;
  }
  const auto now = Utils::Clock::LocalNow();
  if (now.is_special()) {
    throw std::runtime_error("could not convert calendar time to local time");
  }
  return StreamingWindowAllowsHour(streaming, static_cast<int>(now.time_of_day().hours()));
}

std::optional<std::string> DataBufferSizeWarning(double averageBytesPerWrite, std::uint64_t maxBufferSizeMB,
                                                 const Config::Collection::DataStreamingConfig& streaming) {
  if (!(averageBytesPerWrite > 0) || streaming.GetDataSteamingType() != DataStreamingType::SCHEDULED) {
    return std::nullopt;
  }
  const long long start = streaming.GetDataStreamingStartTime();
  const long long end = streaming.GetDataStreamingEndTime();
  const long long hoursOutside = start >= end ? start - end : start - end + 24;
  const long long minutesOutside = 60 * hoursOutside;
  const double minutesHeld = std::trunc(static_cast<double>(maxBufferSizeMB) * BYTES_PER_MB / averageBytesPerWrite) + 1;
  if (!(minutesHeld < static_cast<double>(minutesOutside))) {
    return std::nullopt;
  }
  const double neededMB =
      std::trunc(static_cast<double>(minutesOutside) * averageBytesPerWrite / BYTES_PER_MB) + SPARE_MB;
  return "Data Buffer may not be configured large enough. Estimation shows the configured buffer will hold " +
         std::to_string(static_cast<long long>(minutesHeld)) + " minutes out of " + std::to_string(minutesOutside) +
         " minutes. The estimated data buffer size needed is " + std::to_string(static_cast<long long>(neededMB)) +
         " MB.";
}

std::optional<CacheFileName> ParseCacheFileName(const std::string& fileName) {
  // cache_YYYY-MM-DD_HH-MM-SS.N.json
  static const std::string prefix = CACHE_FILE_NAME;
  static const std::string suffix = ".json";
  static const std::string timeShape = "dddd-dd-dd_dd-dd-dd";
  if (fileName.size() < prefix.size() + timeShape.size() + 2 + suffix.size() || fileName.rfind(prefix, 0) != 0 ||
      fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::size_t timeAt = prefix.size();
  for (std::size_t i = 0; i < timeShape.size(); ++i) {
    const char c = fileName[timeAt + i];
    if (timeShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != timeShape[i]) {
      return std::nullopt;
    }
  }
  const std::size_t dotAt = timeAt + timeShape.size();
  const std::size_t counterAt = dotAt + 1;
  const std::size_t counterLength = fileName.size() - suffix.size() - counterAt;
  if (fileName[dotAt] != '.' || counterLength == 0 || counterLength > 19 ||
      !AllDigits(fileName, counterAt, counterLength)) {
    return std::nullopt;
  }
  return CacheFileName{fileName.substr(timeAt, timeShape.size()),
                       std::stoull(fileName.substr(counterAt, counterLength))};
}

}  // namespace Common::Kafka
