/*
 * Checks how MessageConverter rewrites a batch of plug-in messages in place: every message gets
 * the converter's interval in milliseconds and a trailing new_data property, messages with an
 * identifier and resource become _By_Resource records under the identifier's cached GUID, and a
 * System_Properties and a _Summary record per GUID are appended. The fixture writes an identifier
 * cache with two known identifiers before any converter is built, and ClockOverride moves time
 * between cycles so the hourly properties records can be observed. Further tests cover interval
 * truncation, type errors, malformed metrics, a missing cache and the two record builders.
 */
#include "common/Plugin/MessageConverter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "PluginTestSupport.h"
#include "common/Plugin/IntervalMessage.h"
#include "common/Plugin/PropertiesMessage.h"
#include "support/ClockOverride.h"
#include "support/TempDir.h"

namespace {

using Common::Plugin::MessageConverter;
using nlohmann::json;

// Identifiers already in the cache, so that the GUIDs below are fixed.
constexpr const char* CACHE = R"([{"guid":"0f8fad5b-d9cb-469f-a165-70867728950e","identifier":"node1"},)"
                              R"({"guid":"7c9e6679-7425-40de-944b-e07fc1f90ae7","identifier":"node2"}])";

// convertMessages works on a std::vector<json>, so the tests write each batch as one JSON array
// text and split it into its elements here.
std::vector<json> Messages(const std::string& text) {
  const json list = json::parse(text);
  return std::vector<json>(list.begin(), list.end());
}

// Members initialise in declaration order: m_config needs m_temp, and m_cache writes the cache
// into m_config's directory, so each converter built later finds node1 and node2 already cached.
class MessageConverterTest : public ::testing::Test {
 protected:
  TestSupport::TempDir m_temp;
  PluginTest::ConfigDirectory m_config{m_temp};
  std::string m_cache = PluginTest::WriteFile(m_config.IdentifierCache(), CACHE);
};

// One converter per row, run over three cycles: the second a minute after the
// first, the third an hour after the first.
TEST_F(MessageConverterTest, GoldenCyclesOfOneConverter) {
  // Each row holds one input and one expected array per cycle, three of each, indexed by the cycle
  // loop.
  struct Row {
    const char* reason;
    std::vector<std::string> input;     // per cycle
    std::vector<std::string> expected;  // per cycle
  };
  // The properties record expected for node1. Its new_data is "true" on every cycle, and Node_Name
  // carries the identifier while guid comes from the cache.
  const std::string props1 =
      R"({"expected_interval":60000,"groupName":"System_Properties","guid":"0f8fad5b-d9cb-469f-a165-70867728950e",
          "interval":60000,"metrics":[],"properties":[{"property_name":"new_data","property_value":"true"},
          {"property_name":"System_Name","property_value":"Plugin"},{"property_name":"Node_Name","property_value":"node1"},
          {"property_name":"Virtualization","property_value":"Plugin"}]})";
  const std::string props2 =
      R"({"expected_interval":60000,"groupName":"System_Properties","guid":"7c9e6679-7425-40de-944b-e07fc1f90ae7",
          "interval":60000,"metrics":[],"properties":[{"property_name":"new_data","property_value":"true"},
          {"property_name":"System_Name","property_value":"Plugin"},{"property_name":"Node_Name","property_value":"node2"},
          {"property_name":"Virtualization","property_value":"Plugin"}]})";
  // The guid argument is a whole "guid":"…", fragment including the trailing comma, so it can be
  // spliced between groupName and interval.
  auto summary = [](const std::string& guid, const char* newData) {
    return R"({"expected_interval":60000,"groupName":"Disk_Summary",)" + guid +
           R"("interval":60000,"metrics":[],"properties":[{"property_name":"new_data","property_value":")" + newData +
           R"("}]})";
  };
  const std::string guid1 = R"("guid":"0f8fad5b-d9cb-469f-a165-70867728950e",)";
  const std::string guid2 = R"("guid":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)";
  // Expected shape of a message that had an identifier and resource: groupName gains _By_Resource,
  // the identifier is replaced by its cached guid, and the resource becomes a Resource property
  // placed before new_data.
  auto byResource = [](const std::string& guid, const char* resource, int value, const char* newData) {
    return R"({"expected_interval":60000,"groupName":"Disk_By_Resource",)" + guid +
           R"("interval":60000,"metrics":[{"metricName":"Reads","value":)" + std::to_string(value) +
           R"(}],"properties":[{"property_name":"Resource","property_value":")" + resource +
           R"("},{"property_name":"new_data","property_value":")" + newData + R"("}]})";
  };

  // Has neither identifier nor resource, so no summary or properties record follows. Its interval
  // 5 is overwritten with 60000, while its own guid and the unknown extra key are kept.
  const std::string plain = R"([{"groupName":"Load","metrics":[{"metricName":"Run_Queue","value":3}],
                                 "interval":5,"guid":"own-guid","extra":{"k":1}}])";
  auto plainOut = [](const char* newData) {
    return R"([{"expected_interval":60000,"extra":{"k":1},"groupName":"Load","guid":"own-guid","interval":60000,
               "metrics":[{"metricName":"Run_Queue","value":3}],
               "properties":[{"property_name":"new_data","property_value":")" +
           std::string(newData) + R"("}]}])";
  };
  // Same identifier with two resources, so both records share guid1 and only one summary follows
  // them.
  const std::string twoResources =
      R"([{"groupName":"Disk","identifier":"node1","resource":"a","metrics":[{"metricName":"Reads","value":1}]},
          {"groupName":"Disk","identifier":"node1","resource":"b","metrics":[{"metricName":"Reads","value":2}]}])";
  // Same resource under two identifiers, so each gets its own GUID and summary.
  const std::string twoIdentifiers =
      R"([{"groupName":"Disk","identifier":"node1","resource":"a","metrics":[{"metricName":"Reads","value":1}]},
          {"groupName":"Disk","identifier":"node2","resource":"a","metrics":[{"metricName":"Reads","value":2}]}])";
  auto names = [](const std::string& metrics) {
    return R"([{"groupName":"Mem","metrics":)" + metrics +
           R"(,"properties":[{"property_name":"Kind","property_value":"x"}]}])";
  };
  auto namesOut = [](const std::string& metrics, const char* newData) {
    return R"([{"expected_interval":60000,"groupName":"Mem","interval":60000,"metrics":)" + metrics +
           R"(,"properties":[{"property_name":"Kind","property_value":"x"},
               {"property_name":"new_data","property_value":")" +
           std::string(newData) + R"("}]}])";
  };
  // Across cycles, Free is added in cycle 2, which changes the name set and gives true. Cycle 3
  // has the same two names in another order with other values, which gives false.
  const std::string one = R"([{"metricName":"Used","value":1}])";
  const std::string two = R"([{"metricName":"Used","value":1},{"metricName":"Free","value":2}])";
  const std::string twoOtherValues = R"([{"metricName":"Free","value":7},{"metricName":"Used","value":9}])";

  // Worked example for the second row: cycle 1 gives new_data true plus properties and summary;
  // cycle 2, one minute later, gives false and no properties record; cycle 3, an hour after the
  // first, brings props1 back while new_data stays false.
  const std::vector<Row> rows = {
      {"no identifier, no resource: stamped intervals and new_data; the plug-in's own guid and keys stay",
       {plain, plain, plain},
       {plainOut("true"), plainOut("false"), plainOut("false")}},
      {"resources a and b of one identifier: one summary, properties hourly",
       {twoResources, twoResources, twoResources},
       {"[" + byResource(guid1, "a", 1, "true") + "," + byResource(guid1, "b", 2, "true") + "," + props1 + "," +
            summary(guid1, "true") + "]",
        "[" + byResource(guid1, "a", 1, "false") + "," + byResource(guid1, "b", 2, "false") + "," +
            summary(guid1, "false") + "]",
        "[" + byResource(guid1, "a", 1, "false") + "," + byResource(guid1, "b", 2, "false") + "," + props1 + "," +
            summary(guid1, "false") + "]"}},
      {"two identifiers: a summary per GUID, added records in the order of their first message",
       {twoIdentifiers, twoIdentifiers, twoIdentifiers},
       {"[" + byResource(guid1, "a", 1, "true") + "," + byResource(guid2, "a", 2, "true") + "," + props1 + "," +
            summary(guid1, "true") + "," + props2 + "," + summary(guid2, "true") + "]",
        "[" + byResource(guid1, "a", 1, "false") + "," + byResource(guid2, "a", 2, "false") + "," +
            summary(guid1, "false") + "," + summary(guid2, "false") + "]",
        "[" + byResource(guid1, "a", 1, "false") + "," + byResource(guid2, "a", 2, "false") + "," + props1 + "," +
            summary(guid1, "false") + "," + props2 + "," + summary(guid2, "false") + "]"}},
      {"a changed set of metric names is new data once; values and order do not count",
       {names(one), names(two), names(twoOtherValues)},
       {namesOut(one, "true"), namesOut(two, "true"), namesOut(twoOtherValues, "false")}},
      {"an empty list stays empty", {"[]", "[]", "[]"}, {"[]", "[]", "[]"}},
  };

  // A fixed start, so the offsets below are the only clock changes the converter sees.
  const auto start = boost::posix_time::time_from_string("2024-03-05 06:07:08");
  const std::vector<boost::posix_time::time_duration> offsets = {
      boost::posix_time::seconds(0), boost::posix_time::seconds(60), boost::posix_time::seconds(3600)};
  for (const auto& row : rows) {
    // The clock and converter are rebuilt for each row, so every row starts from a converter that
    // has sent no properties and remembers no metric names.
    TestSupport::ClockOverride clock(start);
    MessageConverter converter(boost::posix_time::seconds(60), m_cache, m_config.IdentifierSchema());
    for (std::size_t cycle = 0; cycle < 3; ++cycle) {
      // The clock must be set before the call, because the converter reads the overridden time
      // when it decides about properties records.
      clock.Set(start + offsets[cycle]);
      std::vector<json> messages = Messages(row.input[cycle]);
      converter.convertMessages(messages);
      // json(messages) turns the vector back into an array, so the whole batch, appended records
      // included, is compared by value.
      EXPECT_EQ(json(messages), json::parse(row.expected[cycle]))
          << row.reason << ", cycle " << cycle + 1 << "\nactual:   " << json(messages).dump()
          << "\nexpected: " << json::parse(row.expected[cycle]).dump();
    }
  }
}

TEST_F(MessageConverterTest, IntervalIsTruncatedToWholeMilliseconds) {
  // 59999999 microseconds is 59.999999 s. The expected 59999 shows it is truncated to whole
  // milliseconds, not rounded to 60000.
  MessageConverter converter(boost::posix_time::microseconds(59999999), m_cache, m_config.IdentifierSchema());
  std::vector<json> messages = Messages(R"([{"groupName":"G","metrics":[]}])");
  converter.convertMessages(messages);
  EXPECT_EQ(messages[0]["interval"], 59999);
  EXPECT_EQ(messages[0]["expected_interval"], 59999);
}

// The first message is converted in place (G_By_Resource) before the numeric identifier 7 throws
// json::type_error. The records that would be appended never are, so the size stays 3, and the
// third message is never reached.
TEST_F(MessageConverterTest, WrongTypesStopTheCallAndKeepWhatWasDone) {
  MessageConverter converter(boost::posix_time::seconds(60), m_cache, m_config.IdentifierSchema());
  std::vector<json> messages = Messages(R"([{"groupName":"G","identifier":"node1","resource":"r","metrics":[]},
                   {"groupName":"G","identifier":7,"metrics":[]},
                   {"groupName":"G","metrics":[]}])");
  EXPECT_THROW(converter.convertMessages(messages), json::type_error);
  ASSERT_EQ(messages.size(), 3u) << "added records are not appended";
  EXPECT_EQ(messages[0]["groupName"], "G_By_Resource");
  EXPECT_FALSE(messages[2].contains("interval")) << "messages after the bad one are untouched";

  std::vector<json> badProperties = Messages(R"([{"groupName":"G","metrics":[],"properties":{}}])");
  // A properties value that is an object rather than an array also throws type_error.
  EXPECT_THROW(converter.convertMessages(badProperties), json::type_error);
}

// Covers a message without metrics, metrics entries lacking metricName or not being objects, and
// metrics given as an object. None of these may throw, and each still gets a new_data property.
TEST_F(MessageConverterTest, MessagesWithoutMetricNamesDoNotStopTheAgent) {
  MessageConverter converter(boost::posix_time::seconds(60), m_cache, m_config.IdentifierSchema());
  std::vector<json> messages =
      Messages(R"([{"groupName":"A"},{"groupName":"B","metrics":[{"value":1},5]},{"groupName":"C","metrics":{}}])");
  ASSERT_NO_THROW(converter.convertMessages(messages));
  for (const auto& message : messages) {
    // new_data is appended as the last property, and it is "true" because this is the converter's
    // first cycle.
    EXPECT_EQ(message["properties"].back()["property_value"], "true");
  }
  // Running the already converted batch through again must not throw either.
  ASSERT_NO_THROW(converter.convertMessages(messages));
}

// The constructor throws std::runtime_error with exactly this text when the cache path does not
// exist, so no converter object remains.
TEST_F(MessageConverterTest, MissingCacheLeavesNoConverter) {
  const std::string missing = (m_temp.path() / "missing.json").string();
  try {
    MessageConverter converter(boost::posix_time::seconds(60), missing, m_config.IdentifierSchema());
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "File does not exist: " + missing);
  }
  // The default paths are those of the configuration directory.
  EXPECT_NO_THROW(MessageConverter(boost::posix_time::seconds(60)));
}

TEST(PluginRecordBuildersTest, RecordsAsTheKafkaClientReceivesThem) {
  // dump() compares exact text, so keys appear in nlohmann's sorted order. An empty second
  // argument yields no guid key, the fourth and fifth arguments land in interval and
  // expected_interval, and false becomes new_data "false".
  EXPECT_EQ(Common::Plugin::IntervalMessage("G_Summary", "", false, 10, 20).getJSON().dump(),
            R"({"expected_interval":20,"groupName":"G_Summary","interval":10,"metrics":[],)"
            R"("properties":[{"property_name":"new_data","property_value":"false"}]})");
  // Both intervals take the last argument. The third argument fills System_Name and
  // Virtualization, and new_data is always "true" here.
  EXPECT_EQ(Common::Plugin::PropertiesMessage("n", "g", "Plugin", 5).getJSON().dump(),
            R"({"expected_interval":5,"groupName":"System_Properties","guid":"g","interval":5,"metrics":[],)"
            R"("properties":[{"property_name":"new_data","property_value":"true"},)"
            R"({"property_name":"System_Name","property_value":"Plugin"},)"
            R"({"property_name":"Node_Name","property_value":"n"},)"
            R"({"property_name":"Virtualization","property_value":"Plugin"}]})");
}

}  // namespace
