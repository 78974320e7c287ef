/*
 * Holds the stateless rules the sender and the message cache decide by: the streaming window's
 * allowed hours, the warning for a data buffer too small for the hours outside that window, the
 * parsing and oldest-first order of cache file names, the librdkafka errors that are final for a
 * message, and the line that reports a dropped one. GroupNameOf reads a message only as far as its
 * top-level group name, through a SAX reader that stops the parse early.
 */
#include "common/Kafka/KafkaSendRules.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <librdkafka/rdkafkacpp.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <nlohmann/json.hpp>

#include "common/Kafka/MessageCache.h"
#include "common/utils/Clock.h"
#include "common/utils/JsonText.h"

namespace Common::Kafka {

using Config::Collection::DataStreamingType;

namespace {

constexpr double BYTES_PER_MB = 1048576.0;
constexpr double SPARE_MB = 10.0;

// False when the range runs past the end; a count of 0 gives true.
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

// Follows the parse only to the top-level "groupName" and stops there, so that
// a large record is not built into a document to learn one name.
class GroupNameReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string name;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  // Taking the wanted value returns false, which ends sax_parse with the name kept, so text broken
  // after the member still gives it.
  bool string(string_t& value) override {
    if (m_wanted) {
      name = value;
      return false;
    }
    return true;
  }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& key) override {
    // Depth 1 is inside the top-level object; each key resets the flag, so nested keys never
    // match.
    m_wanted = m_depth == 1 && key == "groupName";
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  // Malformed text ends the parse without an exception, keeping any name already read.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A "groupName" that is not text names nothing; there is no need to read on.
  bool Value() { return !m_wanted; }
  bool Open() {
    if (m_wanted) {
      return false;
    }
    ++m_depth;
    return true;
  }
  // Closing the top-level container ends the parse; a top-level array puts its objects at depth 2,
  // so it yields no name.
  bool Close() {
    --m_depth;
    // The top-level object has ended without the member.
    return m_depth > 0;
  }

  std::size_t m_depth = 0;
  bool m_wanted = false;
};

}  // namespace

bool StreamingWindowAllowsHour(const Config::Collection::DataStreamingConfig& streaming, int localHour) {
  if (streaming.GetDataSteamingType() != DataStreamingType::SCHEDULED) {
    return true;
  }
  const int start = streaming.GetDataStreamingStartTime();
  const int end = streaming.GetDataStreamingEndTime();
  // Example: start 8, end 18 allows 8 to 17; start 22, end 6 wraps, allowing 22, 23 and 0 to 5.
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
  // Example: start 22, end 6 leaves 16 hours outside; start 8, end 18 leaves 8 - 18 + 24 = 14.
  // Equal hours leave 0, and no warning, since minutesHeld is at least 1.
  const long long hoursOutside = start >= end ? start - end : start - end + 24;
  const long long minutesOutside = 60 * hoursOutside;
  // 100 MB at 1 MiB per write holds trunc(100) + 1 = 101 minutes, under 14 hours' 840, so the
  // warning asks for trunc(840) + 10 = 850 MB.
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
  // Shortest name: prefix, the 19-character time, a dot, one counter digit, the suffix.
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
  // A 20-digit counter is compared as text with the largest 64-bit value, so an overflowing one is
  // refused and stoull cannot throw out_of_range.
  static const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
  if (fileName[dotAt] != '.' || counterLength == 0 || counterLength > largest.size() ||
      !AllDigits(fileName, counterAt, counterLength) ||
      (counterLength == largest.size() && fileName.compare(counterAt, counterLength, largest) > 0)) {
    return std::nullopt;
  }
  // Leading zeros are accepted: "007" and "7" give the same counter.
  return CacheFileName{fileName.substr(timeAt, timeShape.size()),
                       std::stoull(fileName.substr(counterAt, counterLength))};
}

bool ReplaysBefore(const CacheFileName& a, const std::string& nameA, const CacheFileName& b, const std::string& nameB) {
  // The time is fixed-width and zero-padded, so string order is time order.
  if (a.time != b.time) {
    return a.time < b.time;
  }
  if (a.counter != b.counter) {
    return a.counter < b.counter;
  }
  // Parsed names with equal time and counter differ only by leading zeros; the name comparison
  // keeps the order total.
  return nameA < nameB;
}

bool IsRefusedForGood(int errorCode) {
  // Codes not listed, including values outside the enumeration, may heal.
  switch (static_cast<RdKafka::ErrorCode>(errorCode)) {
    case RdKafka::ERR_MSG_SIZE_TOO_LARGE:              // over the producer's or the broker's limit
    case RdKafka::ERR_RECORD_LIST_TOO_LARGE:           // a batch of one such message
    case RdKafka::ERR_INVALID_MSG:                     // corrupt record
    case RdKafka::ERR_INVALID_MSG_SIZE:                // negative or impossible size
    case RdKafka::ERR_INVALID_RECORD:                  // refused by the broker's record validation
    case RdKafka::ERR_INVALID_TIMESTAMP:               // outside the broker's accepted range
    case RdKafka::ERR_UNSUPPORTED_FOR_MESSAGE_FORMAT:  // the topic's format cannot hold it
    case RdKafka::ERR__BAD_MSG:                        // the library cannot build it
      return true;
    default:
      return false;
  }
}

std::string GroupNameOf(std::string_view text) {
  GroupNameReader reader;
  // The catch turns anything the parse throws into an empty name.
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception&) {
    return {};
  }
  return reader.name;
}

std::string RefusedForGoodLine(const std::string& reason, std::string_view topic, std::string_view group,
                               std::size_t bytes) {
  // Only the topic and group are quoted; the reason goes in as given.
  return "Dropped a message that Kafka refuses for good (" + reason + "). Topic: " + Utils::QuoteOutsideText(topic) +
         ", group: " + Utils::QuoteOutsideText(group) + ", size: " + std::to_string(bytes) + " bytes.";
}

}  // namespace Common::Kafka
