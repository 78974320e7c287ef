// The data buffer and streaming settings, the rules the send thread applies
// (streaming window, buffer size warning, cache file names, timestamps), the
// event callback's reading of librdkafka statistics and the user's producer
// options.

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/Config/Collection/DataBufferConfig.h"
#include "common/Config/Collection/DataStreamingConfig.h"
#include "common/Kafka/KafkaClient.h"
#include "common/Kafka/KafkaEvent.h"
#include "common/Kafka/KafkaMessage.h"
#include "common/Kafka/KafkaSendRules.h"
#include "common/Kafka/KafkaUserOptions.h"
#include "support/ClockOverride.h"
#include "support/LogCapture.h"

namespace {

using Common::Config::Collection::DataBufferConfig;
using Common::Config::Collection::DataStreamingConfig;
using Common::Config::Collection::DataStreamingType;
using Common::Logging::debug;
using Common::Logging::info;
using nlohmann::json;

// Runs a parse and returns the text of the std::runtime_error it throws, or "(no error)" when
// nothing is thrown. A case that should fail but does not then shows up as a mismatched string
// rather than a lost test. Any other exception type is not caught here and leaves the test.
std::string ParseError(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(DataBufferConfig, ParsesAndReportsEachFailureInItsOwnWords) {
  struct Case {
    const char* configuration;
    const char* error;
    const char* why;
  };
  // The rows show three things. The size is required even with enabled false. A document that is
  // no object reads as having no DataBuffer. A value of the wrong type surfaces with the JSON
  // library's own type_error text, not with a message of the config's.
  const Case cases[] = {
      {R"({})", "Data buffer configuration keyword 'DataBuffer' is not present in the configuration",
       "the object is required"},
      {R"({"DataBuffer":{"max_size_mb":5}})",
       "Data buffer configuration keyword 'enabled' is not present in the configuration", "enabled is required"},
      {R"({"DataBuffer":{"enabled":false}})",
       "Data buffer configuration keyword 'max_size_mb' is not present in the configuration",
       "the size is required even when the buffer is off"},
      {R"({"DataBuffer":{"enabled":"yes","max_size_mb":5}})",
       "[json.exception.type_error.302] type must be boolean, but is string", "the JSON library's own text"},
      {R"({"DataBuffer":{"enabled":true,"max_size_mb":"big"}})",
       "[json.exception.type_error.302] type must be number, but is string", "a size must be a number"},
      {R"([1,2])", "Data buffer configuration keyword 'DataBuffer' is not present in the configuration",
       "a document that is no object has no DataBuffer"},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh config, so a value stored by an earlier row cannot hide a missing key.
    DataBufferConfig config;
    EXPECT_EQ(ParseError([&] { config.Parse(json::parse(c.configuration)); }), c.error) << c.why;
  }

  struct Size {
    const char* value;
    std::uint64_t mb;
    const char* why;
  };
  // Any JSON number is accepted as the size. 7.9 is cut to 7, and -3 becomes 0 rather than
  // wrapping to a huge unsigned value. 1e40, beyond 64 bits, saturates at UINT64_MAX.
  const Size sizes[] = {
      {"250", 250, "whole number"},
      {"7.9", 7, "a fraction is cut towards zero"},
      {"-3", 0, "a negative size keeps nothing rather than wrapping round"},
      {"1e40", UINT64_MAX, "a huge size saturates"},
  };
  for (const auto& s : sizes) {
    DataBufferConfig config;
    config.Parse(json::parse(std::string(R"({"DataBuffer":{"enabled":true,"max_size_mb":)") + s.value + "}}"));
    EXPECT_EQ(config.GetMaxBufferSizeMB(), s.mb) << s.why;
    EXPECT_TRUE(config.IsEnabled());
  }

  // The capture records debug messages for as long as it lives. It is made before Parse so that
  // the two state lines Parse logs can be compared whole.
  TestSupport::LogCapture capture(debug);
  DataBufferConfig config;
  // A config never parsed holds 100 MB and is disabled.
  EXPECT_EQ(config.GetMaxBufferSizeMB(), 100u);
  EXPECT_FALSE(config.IsEnabled());
  // The unknown key "other" is neither refused nor logged: the expected log holds only the lines
  // for enabled and the size.
  config.Parse(json::parse(R"({"DataBuffer":{"enabled":true,"max_size_mb":42,"other":1}})"));
  EXPECT_EQ(capture.Texts(debug),
            (std::vector<std::string>{"Data buffering state: true", "Data buffer max size (mb): 42"}));

  DataBufferConfig partial;
  // Parse stores enabled before it fails on the missing size. A config whose Parse threw can
  // therefore be left half updated, so callers must not assume it kept its earlier state.
  EXPECT_THROW(partial.Parse(json::parse(R"({"DataBuffer":{"enabled":true}})")), std::runtime_error);
  EXPECT_TRUE(partial.IsEnabled()) << "values stored before the failing key stay stored";
}

TEST(DataStreamingConfig, ParsesAndReportsEachFailureInItsOwnWords) {
  struct Case {
    const char* streaming;
    const char* error;
    const char* why;
  };
  // A null row leaves the DataStreaming key out of the document altogether. The type is matched
  // without regard to case, so lowercase "scheduled" gets past the type check and reaches the hour
  // checks. A fractional hour is cut before the range and equality checks. So 23.5e1, which is
  // 235, is out of range, and 8.9 becomes 8, equal to the end.
  const Case cases[] = {
      {nullptr, "Data Streaming configuration keyword 'DataStreaming' is not present in the configuration",
       "the object is required"},
      {R"({})", "Data Streaming configuration keyword 'type' is not present in the configuration", "type is required"},
      {R"({"type":3})", "[json.exception.type_error.302] type must be string, but is number",
       "the JSON library's own text"},
      {R"({"type":"Weekly"})", "Data Streaming type 'Weekly' is not valid", "named as written"},
      {R"({"type":"scheduled","end_time":6})",
       "Data Streaming configuration keyword 'start_time' is not present in the configuration", "start is required"},
      {R"({"type":"scheduled","start_time":6})",
       "Data Streaming configuration keyword 'end_time' is not present in the configuration", "end is required"},
      {R"({"type":"Scheduled","start_time":24,"end_time":6})", "Data Streaming 'start_time' must be between 0 and 23",
       "hour 24 does not exist"},
      {R"({"type":"Scheduled","start_time":-1,"end_time":6})", "Data Streaming 'start_time' must be between 0 and 23",
       "negative hour"},
      {R"({"type":"Scheduled","start_time":3,"end_time":23.5e1})", "Data Streaming 'end_time' must be between 0 and 23",
       "end checked with its own label"},
      {R"({"type":"Scheduled","start_time":"8","end_time":6})",
       "[json.exception.type_error.302] type must be number, but is string", "an hour must be a number"},
      {R"({"type":"Scheduled","start_time":8,"end_time":8})",
       "When using Scheduled streaming, start_time and end_time cannot be equal", "an empty window"},
      {R"({"type":"Scheduled","start_time":8.9,"end_time":8})",
       "When using Scheduled streaming, start_time and end_time cannot be equal", "8.9 is hour 8"},
  };
  for (const auto& c : cases) {
    // The document is built anew for each row, so that the null case can leave the DataStreaming
    // object out entirely.
    json configuration = json::object();
    if (c.streaming != nullptr) {
      configuration["DataStreaming"] = json::parse(c.streaming);
    }
    DataStreamingConfig config;
    EXPECT_EQ(ParseError([&] { config.Parse(configuration); }), c.error) << c.why;
  }

  TestSupport::LogCapture capture(debug);
  DataStreamingConfig scheduled;
  // Before any Parse the type is UNKNOWN, with the text "Unknown".
  EXPECT_EQ(scheduled.GetDataSteamingType(), DataStreamingType::UNKNOWN);
  EXPECT_EQ(scheduled.GetDataSteamingTypeString(), "Unknown");
  // The mixed-case type is stored under the canonical text "Scheduled". The end hour 6.5 is logged
  // and kept as 6.
  scheduled.Parse(json::parse(R"({"DataStreaming":{"type":"scheDULed","start_time":22,"end_time":6.5}})"));
  EXPECT_EQ(scheduled.GetDataSteamingType(), DataStreamingType::SCHEDULED);
  EXPECT_EQ(scheduled.GetDataSteamingTypeString(), "Scheduled");
  EXPECT_EQ(capture.Texts(debug),
            (std::vector<std::string>{"Data Streaming type: Scheduled", "Data Streaming start time: 22",
                                      "Data Streaming end time: 6"}));

  // A continuous window neither needs nor reads the hours.
  scheduled.Parse(json::parse(R"({"DataStreaming":{"type":"CONTINUOUS"}})"));
  EXPECT_EQ(scheduled.GetDataSteamingType(), DataStreamingType::CONTINUOUS);
  EXPECT_EQ(scheduled.GetDataSteamingTypeString(), "Continuous");
  // Parsing again as continuous changes the type but leaves the hours from the earlier scheduled
  // parse, 22 and 6, in place.
  EXPECT_EQ(scheduled.GetDataStreamingStartTime(), 22);
  EXPECT_EQ(scheduled.GetDataStreamingEndTime(), 6);
}

TEST(StreamingWindow, FollowsTheLocalHourOnTheClockSeam) {
  struct Case {
    const char* streaming;  // null: nothing applied yet
    int localHour;
    bool allowed;
    const char* why;
  };
  // The night window wraps past midnight (22 to 6); the day one does not (8 to 17). In both, the
  // start hour is inside and the end hour outside.
  const char* night = R"({"type":"Scheduled","start_time":22,"end_time":6})";
  const char* day = R"({"type":"Scheduled","start_time":8,"end_time":17})";
  const Case cases[] = {
      {nullptr, 3, true, "no setting applied: time does not restrict"},
      {R"({"type":"Continuous"})", 3, true, "continuous sends at any hour"},
      {night, 22, true, "the start hour belongs to the window"},
      {night, 23, true, "before midnight"},
      {night, 0, true, "past midnight"},
      {night, 5, true, "last hour before the end"},
      {night, 6, false, "the end hour is outside"},
      {night, 21, false, "the hour before the start"},
      {night, 12, false, "midday is outside a night window"},
      {day, 7, false, "before the window"},
      {day, 8, true, "start hour"},
      {day, 16, true, "last hour"},
      {day, 17, false, "end hour"},
      {day, 23, false, "late evening"},
  };
  for (const auto& c : cases) {
    DataStreamingConfig config;
    if (c.streaming != nullptr) {
      // Only rows with a setting parse one; the null row checks a config that was never parsed.
      config.Parse(json{{"DataStreaming", json::parse(c.streaming)}});
    }
    // Local time is three hours ahead of UTC, so the window must follow the
    // local hour, not the UTC one.
    const boost::posix_time::ptime utc(
        boost::gregorian::date(2024, 3, 5),
        boost::posix_time::hours((c.localHour + 24 - 3) % 24) + boost::posix_time::minutes(59));
    // The UTC hour is the local one minus three. 24 is added before the modulo so that local hours
    // 0 to 2 map to UTC 21 to 23 instead of negative values; local 0 gives (0 + 21) % 24 = 21.
    // Minute 59 places the time at the very end of its hour.
    TestSupport::ClockOverride clock(utc, boost::posix_time::hours(3));
    EXPECT_EQ(Common::Kafka::StreamingWindowAllows(config), c.allowed) << c.why << " (hour " << c.localHour << ")";
  }

  // Equal hours are refused by the settings; should they ever reach the
  // rule, they restrict nothing.
  const DataStreamingConfig equal(DataStreamingType::SCHEDULED, "Scheduled", 8, 8);
  // StreamingWindowAllowsHour takes the hour directly. That lets the equal-hours config, which
  // Parse would refuse, be checked at all 24 hours.
  for (int hour = 0; hour < 24; ++hour) {
    EXPECT_TRUE(Common::Kafka::StreamingWindowAllowsHour(equal, hour));
  }
}

TEST(DataBufferSizeWarning, ComparesTheBufferWithTheHoursOutsideTheWindow) {
  // Outside the 8-to-17 window lie 24 - 9 = 15 hours, 900 minutes. The 22-to-6 window is 8 hours
  // long, leaving 16 hours, 960 minutes.
  const DataStreamingConfig day(DataStreamingType::SCHEDULED, "Scheduled", 8, 17);
  const DataStreamingConfig night(DataStreamingType::SCHEDULED, "Scheduled", 22, 6);
  const DataStreamingConfig continuous(DataStreamingType::CONTINUOUS, "Continuous", 0, 0);
  struct Case {
    double average;
    std::uint64_t mb;
    const DataStreamingConfig* streaming;
    std::optional<std::string> warning;
    const char* why;
  };
  // At an average of 200000, 100 MB holds 525 minutes, fewer than both 900 and 960, so both
  // windows warn. 200 MB holds 1049 minutes, more than 900, so it does not.
  const Case cases[] = {
      {200000, 100, &day,
       "Data Buffer may not be configured large enough. Estimation shows the configured buffer will hold 525 minutes "
       "out of 900 minutes. The estimated data buffer size needed is 181 MB.",
       "15 hours outside, 100 MB hold 525 minutes"},
      {200000, 200, &day, std::nullopt, "200 MB hold 1049 minutes, enough for 900"},
      {200000, 100, &night,
       "Data Buffer may not be configured large enough. Estimation shows the configured buffer will hold 525 minutes "
       "out of 960 minutes. The estimated data buffer size needed is 193 MB.",
       "a window across midnight leaves 16 hours outside"},
      {200000, 1, &continuous, std::nullopt, "a continuous window never warns"},
      {0, 1, &day, std::nullopt, "nothing written, nothing to estimate"},
  };
  for (const auto& c : cases) {
    // std::nullopt means no warning. A continuous window gives it whatever the size, and so does a
    // zero average, which leaves nothing to estimate.
    EXPECT_EQ(Common::Kafka::DataBufferSizeWarning(c.average, c.mb, *c.streaming), c.warning) << c.why;
  }
}

TEST(CacheFileName, AcceptsOnlyTheCachesOwnNames) {
  struct Case {
    const char* name;
    bool ours;
    std::uint64_t counter;
    const char* why;
  };
  // Only names of the form cache_, a time with seconds, a dot, a decimal counter and .json are
  // accepted. The counter may carry up to 20 digits as long as it fits in 64 bits. UINT64_MAX
  // itself is read; one more, or 21 digits, is refused rather than wrapped. The prefix is matched
  // case-sensitively.
  const Case cases[] = {
      {"cache_2024-03-05_14-07-00.0.json", true, 0, "first file"},
      {"cache_2024-03-05_14-07-00.12.json", true, 12, "counter of two digits"},
      {"cache_2024-03-05_14-07-00.json", false, 0, "no counter"},
      {"cache_2024-03-05_14-07-00.1.json.tmp", false, 0, "other suffix"},
      {"cache_2024-03-05_14-07.1.json", false, 0, "time without seconds"},
      {"cache_2024-03-05_14-07-0x.1.json", false, 0, "letter in the time"},
      {"cache_2024-03-05_14-07-00.-1.json", false, 0, "sign in the counter"},
      {"cache_2024-03-05_14-07-00.9999999999999999999.json", true, 9999999999999999999ULL,
       "the highest counter the cache writes"},
      {"cache_2024-03-05_14-07-00.18446744073709551615.json", true, 18446744073709551615ULL,
       "20 digits that fit in 64 bits: written by an earlier version, still read"},
      {"cache_2024-03-05_14-07-00.18446744073709551616.json", false, 0, "a counter beyond 64 bits"},
      {"cache_2024-03-05_14-07-00.100000000000000000000.json", false, 0, "21 digits"},
      {"Cache_2024-03-05_14-07-00.1.json", false, 0, "prefix is case-sensitive"},
      {"notes.txt", false, 0, "someone else's file"},
      {"2024_03_05_000.log", false, 0, "a log file"},
  };
  for (const auto& c : cases) {
    const auto parsed = Common::Kafka::ParseCacheFileName(c.name);
    EXPECT_EQ(parsed.has_value(), c.ours) << c.why << ": " << c.name;
    // Counter and time are checked only for accepted names. The time part comes back as the text
    // of the name, not as a parsed time.
    if (parsed && c.ours) {
      EXPECT_EQ(parsed->counter, c.counter) << c.why;
      EXPECT_EQ(parsed->time, "2024-03-05_14-07-00") << c.why;
    }
  }
}

TEST(FormatPTime, WritesMillisecondsAndUtc) {
  using boost::posix_time::ptime;
  using boost::posix_time::time_duration;
  const boost::gregorian::date day(2024, 3, 5);
  // FormatPTime cuts microseconds to milliseconds, so 123456 gives .123 and 999999 gives .999; a
  // second never carries over. " UTC" is appended.
  EXPECT_EQ(Common::Kafka::FormatPTime(ptime(day, time_duration(14, 7, 0))), "2024-03-05 14:07:00.000 UTC");
  EXPECT_EQ(Common::Kafka::FormatPTime(ptime(day, time_duration(14, 7, 0, 123456))), "2024-03-05 14:07:00.123 UTC")
      << "microseconds are cut, not rounded";
  EXPECT_EQ(Common::Kafka::FormatPTime(ptime(day, time_duration(23, 59, 59, 999999))), "2024-03-05 23:59:59.999 UTC");
  EXPECT_EQ(Common::Kafka::FormatPTime(ptime(boost::gregorian::date(1999, 12, 31), time_duration(0, 0, 1))),
            "1999-12-31 00:00:01.000 UTC");
}

// Which refusals drop a message at once: only those no later attempt can
// change; everything that can heal keeps the retry rules.
TEST(RefusedForGood, OnlyErrorsNoRetryCanChange) {
  struct Case {
    RdKafka::ErrorCode code;
    bool forGood;
    const char* why;
  };
  // Codes about the message itself (size, format, timestamp, validity, building it) are final.
  // Connection, time-out, queue, topic, partition, leadership and authorization codes are not, and
  // neither is ERR_NO_ERROR.
  const Case cases[] = {
      {RdKafka::ERR_MSG_SIZE_TOO_LARGE, true, "over the producer's or the broker's limit"},
      {RdKafka::ERR_RECORD_LIST_TOO_LARGE, true, "a batch of one such message"},
      {RdKafka::ERR_INVALID_MSG, true, "corrupt"},
      {RdKafka::ERR_INVALID_MSG_SIZE, true, "impossible size"},
      {RdKafka::ERR_INVALID_RECORD, true, "the broker's record validation"},
      {RdKafka::ERR_INVALID_TIMESTAMP, true, "timestamp out of the broker's range"},
      {RdKafka::ERR_UNSUPPORTED_FOR_MESSAGE_FORMAT, true, "the topic's format cannot hold it"},
      {RdKafka::ERR__BAD_MSG, true, "the library cannot build it"},
      {RdKafka::ERR_NO_ERROR, false, "delivered"},
      {RdKafka::ERR__TRANSPORT, false, "a broker down"},
      {RdKafka::ERR__ALL_BROKERS_DOWN, false, "all brokers down"},
      {RdKafka::ERR__MSG_TIMED_OUT, false, "a time-out"},
      {RdKafka::ERR_REQUEST_TIMED_OUT, false, "the broker's time-out"},
      {RdKafka::ERR__QUEUE_FULL, false, "the library's queue is full for now"},
      {RdKafka::ERR__UNKNOWN_TOPIC, false, "the topic may yet be created"},
      {RdKafka::ERR__UNKNOWN_PARTITION, false, "so may the partition"},
      {RdKafka::ERR_NOT_LEADER_FOR_PARTITION, false, "leadership moves"},
      {RdKafka::ERR_TOPIC_AUTHORIZATION_FAILED, false, "rights can be granted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Common::Kafka::IsRefusedForGood(c.code), c.forGood) << c.why;
  }
}

// The dropped-message line names the record's group, read from its text
// without building the whole document.
TEST(RefusedForGood, GroupNameOfAMessageText) {
  struct Case {
    std::string text;
    std::string group;
    const char* why;
  };
  // A value of 200000 characters checks that the name is found in a long record.
  const std::string large = std::string(200000, 'x');
  // GroupNameOf returns the top-level string groupName or an empty string. A text cut right after
  // the name still yields it. A nested name, a number, a top-level array, text that is not JSON
  // and the empty text all give an empty string.
  const Case cases[] = {
      {R"({"expected_interval":60,"groupName":"CPU","guid":"g"})", "CPU", "a metric record"},
      {R"({"groupName":"Process_Data","properties":[["Full_Command",")" + large + R"("]]})", "Process_Data",
       "a large record"},
      {R"({"groupName":"Plugin","metrics":)", "Plugin", "a text cut after the name still names it"},
      {R"({"errors":[],"state":"normal"})", "", "a heartbeat has none"},
      {R"({"a":{"groupName":"inner"},"b":1})", "", "only the top level counts"},
      {R"({"groupName":7})", "", "a name that is not text"},
      {R"([{"groupName":"CPU"}])", "", "not an object"},
      {"not json", "", "not JSON"},
      {"", "", "empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Common::Kafka::GroupNameOf(c.text), c.group) << c.why;
  }
  // The line joins the reason, topic, group and message size in bytes into one sentence.
  EXPECT_EQ(Common::Kafka::RefusedForGoodLine("Broker: Message size too large", "metrics", "Process_Data", 1503412),
            "Dropped a message that Kafka refuses for good (Broker: Message size too large). Topic: metrics, group: "
            "Process_Data, size: 1503412 bytes.");
  // A group name longer than 1024 bytes is cut to its first 1024 bytes, followed by "... (2000
  // bytes)" giving its full length. A long name therefore cannot swell the log line.
  EXPECT_EQ(Common::Kafka::RefusedForGoodLine("r", "t", std::string(2000, 'g'), 1),
            "Dropped a message that Kafka refuses for good (r). Topic: t, group: " + std::string(1024, 'g') +
                "... (2000 bytes), size: 1 bytes.")
      << "a plug-in's group name is outside text";
}

TEST(KafkaMessage, ComesBackToReadyAtTheSecondPendingPass) {
  // A message starts READY. After setState(PENDING), the first stillPending call returns true and
  // keeps it pending. The second returns false, puts it back to READY and leaves the pending count
  // at zero.
  Common::Kafka::KafkaMessage message("metrics", "{}");
  EXPECT_EQ(message.getState(), Common::Kafka::KafkaMessageState::READY);
  message.setState(Common::Kafka::KafkaMessageState::PENDING);
  EXPECT_TRUE(message.stillPending());
  EXPECT_EQ(message.getState(), Common::Kafka::KafkaMessageState::PENDING);
  EXPECT_FALSE(message.stillPending());
  EXPECT_EQ(message.getState(), Common::Kafka::KafkaMessageState::READY);
  EXPECT_EQ(message.getPendingCount(), 0);
}

// An event as librdkafka hands it over; plain data.
class Event : public RdKafka::Event {
 public:
  // Only type, error code and text vary from event to event. Severity, facility, throttle time and
  // broker are fixed, and the expected log lines below are built from these fixed values.
  Event(Type type, RdKafka::ErrorCode err, std::string str) : m_type(type), m_err(err), m_str(std::move(str)) {}
  Type type() const override { return m_type; }
  RdKafka::ErrorCode err() const override { return m_err; }
  // EVENT_SEVERITY_WARNING is 4 in librdkafka, the number in the expected "Kafka LOG (4)" line.
  Severity severity() const override { return EVENT_SEVERITY_WARNING; }
  std::string fac() const override { return "FAIL"; }
  std::string str() const override { return m_str; }
  // These 150 ms are what the throttle line below reports.
  int throttle_time() const override { return 150; }
  std::string broker_name() const override { return "127.0.0.1:9092/1"; }
  int broker_id() const override { return 1; }
  bool fatal() const override { return false; }

 private:
  Type m_type;
  RdKafka::ErrorCode m_err;
  std::string m_str;
};

TEST(KafkaEvent, ConnectionStateFollowsTheBrokerStates) {
  struct Case {
    const char* statistics;
    bool up;
    std::uint64_t messageCount;
    const char* why;
  };
  // The state is up when at least one broker's state is exactly "UP", so "up" does not count.
  // msg_cnt becomes the message count, and is 0 when absent.
  const Case cases[] = {
      {R"({"brokers":{"a/1":{"state":"INIT"},"b/2":{"state":"UP"}},"msg_cnt":4})", true, 4, "one broker up is enough"},
      {R"({"brokers":{"a/1":{"state":"DOWN"},"b/2":{"state":"INIT"}},"msg_cnt":0})", false, 0, "none up"},
      {R"({"msg_cnt":2})", false, 2, "no brokers at all"},
      {R"({"brokers":{}})", false, 0, "empty broker list; no msg_cnt counts 0"},
      {R"({"brokers":{"a/1":{"state":"up"}}})", false, 0, "the state is compared exactly"},
      {R"({"brokers":{"a/1":{"state":"UP"}},"msg_cnt":9})", true, 9, "bootstrap key replaced by the broker id"},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh KafkaEvent, so an up state from an earlier row cannot carry over.
    Common::Kafka::KafkaEvent events;
    events.processKafkaStatistics(json::parse(c.statistics));
    EXPECT_EQ(events.getKafkaConnectionState(), c.up) << c.why;
    EXPECT_EQ(events.getMessageCount(), c.messageCount) << c.why;
  }
}

TEST(KafkaEvent, LogsEventsAndNeverThrowsIntoLibrdkafka) {
  TestSupport::LogCapture capture(debug);
  Common::Kafka::KafkaEvent events;
  Event up(RdKafka::Event::EVENT_STATS, RdKafka::ERR_NO_ERROR, R"({"brokers":{"a/1":{"state":"UP"}}})");
  events.event_cb(up);
  // The second identical up statistics adds no info line: it is logged only when the state changes
  // to up.
  events.event_cb(up);
  EXPECT_TRUE(events.getKafkaConnectionState());
  EXPECT_EQ(capture.Count(info, "The Kafka connection is up."), 1u) << "logged once per change to up";

  Event down(RdKafka::Event::EVENT_ERROR, RdKafka::ERR__ALL_BROKERS_DOWN, "1/1 brokers are down");
  // An ERR__ALL_BROKERS_DOWN error event turns the state down at once. Its log line carries
  // librdkafka's text for the code followed by the event's own text.
  events.event_cb(down);
  EXPECT_FALSE(events.getKafkaConnectionState()) << "all brokers down takes effect before the next statistics";
  EXPECT_TRUE(capture.Contains(info, "Kafka Event (Local: All broker connections are down): 1/1 brokers are down"));

  Event transport(RdKafka::Event::EVENT_ERROR, RdKafka::ERR__TRANSPORT, "connection refused");
  // The state is brought up first, so the check after the transport error shows that error left it
  // as it was.
  events.event_cb(up);
  events.event_cb(transport);
  EXPECT_TRUE(events.getKafkaConnectionState()) << "other errors are only logged";

  Event broken(RdKafka::Event::EVENT_STATS, RdKafka::ERR_NO_ERROR, "{\"brokers\": [");
  // The statistics text is cut in the middle of an array. event_cb must absorb the parse failure
  // and keep the earlier up state.
  EXPECT_NO_THROW(events.event_cb(broken));
  EXPECT_TRUE(events.getKafkaConnectionState()) << "statistics that do not parse change nothing";

  Event log(RdKafka::Event::EVENT_LOG, RdKafka::ERR_NO_ERROR, "Connect failed");
  Event throttle(RdKafka::Event::EVENT_THROTTLE, RdKafka::ERR_NO_ERROR, "");
  events.event_cb(log);
  events.event_cb(throttle);
  // The log line is the severity number, the facility, a dash and the text: 4, "FAIL", "Connect
  // failed". The throttle line ends in a newline, which is matched as is.
  EXPECT_TRUE(capture.Contains(info, "Kafka LOG (4): FAIL-Connect failed"));
  EXPECT_TRUE(capture.Contains(debug, "Kafka Throttle event: 150 ms by 127.0.0.1:9092/1 id 1\n"));
}

}  // namespace

namespace {

// User options go on top of the built-in settings; a statistics interval
// that would leave the send passes without a fresh connection state is not
// applied, whatever its textual form.
TEST(KafkaUserOptions, StatisticsIntervalIsAppliedOnlyWhileItKeepsTheConnectionStateFresh) {
  using Common::Kafka::ApplyUserOption;
  const std::string off = "sending depends on the statistics showing a broker up, and it would switch them off.";
  const std::string rare =
      "sending depends on the statistics showing a broker up, and it would make them rarer than the send pass every "
      "60000 ms.";
  // refused builds the whole expected warning from the refused value, one of the two reasons above
  // and the value that stays held.
  const auto refused = [](const std::string& value, const std::string& why, const std::string& kept) {
    return "The Kafka configuration property statistics.interval.ms is not set to " + value + ": " + why +
           " The value " + kept + " is kept.";
  };
  struct Row {
    std::vector<std::string> values;  // applied in order, as the file lists them
    std::string held;
    std::string warning;  // empty: none
    const char* reason;
  };
  // Values from 1 to 60000 ms inclusive are applied. 0 is refused as switching the statistics off,
  // and anything above 60000 as rarer than the send pass. In both cases the value already held
  // stays: the built-in 20000, or 100 when an earlier user value set it. "00" is refused like 0,
  // so the value is read as a number. Non-numeric text is passed on and refused by librdkafka
  // itself.
  const Row rows[] = {
      {{"0"}, "20000", refused("0", off, "20000"), "switches the statistics off"},
      {{"1"}, "1", "", "the shortest interval is applied"},
      {{"20000"}, "20000", "", "the built-in interval"},
      {{"60000"}, "60000", "", "as often as the send pass"},
      {{"60001"}, "20000", refused("60001", rare, "20000"), "rarer than the send pass"},
      {{"86400000"}, "20000", refused("86400000", rare, "20000"), "librdkafka's largest"},
      {{"100", "0"}, "100", refused("0", off, "100"), "an earlier user value is the one kept"},
      {{"00"}, "20000", refused("00", off, "20000"), "judged by the number, not the text"},
      {{"text"},
       "20000",
       "Failed to set the Kafka configuration property: statistics.interval.ms Reason: ",
       "refused by librdkafka as before"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    TestSupport::LogCapture capture(debug);
    // Each row gets a new global Conf preset to the built-in 20000, so every row starts from the
    // same held value.
    std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    std::string errstr;
    ASSERT_EQ(conf->set("statistics.interval.ms", "20000", errstr), RdKafka::Conf::CONF_OK);
    for (const auto& value : row.values) {
      ApplyUserOption(*conf, "statistics.interval.ms", value);
      // Every value is logged at debug when it is applied, including those then refused.
      EXPECT_TRUE(capture.Contains(debug, "Adding user defined Kafka setting. statistics.interval.ms: " + value));
    }
    std::string held;
    // The held value is read back from the Conf, so the check covers what librdkafka would use
    // rather than what was logged.
    ASSERT_EQ(conf->get("statistics.interval.ms", held), RdKafka::Conf::CONF_OK);
    EXPECT_EQ(held, row.held);
    const auto warnings = capture.Texts(Common::Logging::warning);
    if (row.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // Only the start of the warning is compared, since for the text row it ends in librdkafka's
      // own reason.
      EXPECT_EQ(warnings[0].substr(0, row.warning.size()), row.warning);
    }
  }
}

TEST(KafkaUserOptions, OtherOptionsKeepTheirHandling) {
  TestSupport::LogCapture capture(debug);
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  // Zero is applied here: its refusal belongs to the statistics interval only.
  Common::Kafka::ApplyUserOption(*conf, "queue.buffering.max.ms", "0");
  // An unknown option is refused by librdkafka and logged with its reason as a warning, without
  // throwing.
  Common::Kafka::ApplyUserOption(*conf, "no.such.option", "1");
  std::string held;
  ASSERT_EQ(conf->get("queue.buffering.max.ms", held), RdKafka::Conf::CONF_OK);
  EXPECT_EQ(held, "0") << "0 is only special for the statistics";
  EXPECT_EQ(capture.Texts(Common::Logging::warning),
            std::vector<std::string>{"Failed to set the Kafka configuration property: no.such.option Reason: No such "
                                     "configuration property: \"no.such.option\""});
}

}  // namespace
