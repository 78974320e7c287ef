// The cache file content: written exactly as the JSON library would write it,
// and read back into the same messages the JSON library would find.

#include <gtest/gtest.h>

#include <list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Kafka/CacheFile.h"

namespace {

using Common::Kafka::KafkaMessage;
using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string Format(const Pairs& pairs) {
  std::list<KafkaMessage> messages;
  std::vector<const KafkaMessage*> pointers;
  for (const auto& [topic, text] : pairs) {
    messages.emplace_back(topic, text);
    pointers.push_back(&messages.back());
  }
  return Common::Kafka::FormatCacheFile(pointers);
}

// What the JSON library makes of the same messages.
std::string LibraryFormat(const Pairs& pairs) {
  json document;
  for (const auto& [topic, text] : pairs) {
    document.push_back({{"topicName", topic}, {"streamData", text}});
  }
  return document.dump(2);
}

Pairs Parse(const std::string& content, std::size_t* skipped = nullptr) {
  std::list<KafkaMessage> messages;
  const std::size_t count = Common::Kafka::ParseCacheFile(content, messages);
  if (skipped != nullptr) {
    *skipped = count;
  }
  Pairs pairs;
  for (const auto& message : messages) {
    pairs.emplace_back(message.getTopicName(), message.getMessage());
    EXPECT_EQ(message.getState(), Common::Kafka::KafkaMessageState::READY);
  }
  return pairs;
}

// What the JSON library finds in a document: the elements that hold both texts.
Pairs LibraryParse(const std::string& content, std::size_t& skipped) {
  Pairs pairs;
  skipped = 0;
  for (const auto& element : json::parse(content)) {
    if (element.is_object() && element.contains("topicName") && element.contains("streamData") &&
        element["topicName"].is_string() && element["streamData"].is_string()) {
      pairs.emplace_back(element["topicName"], element["streamData"]);
    } else {
      ++skipped;
    }
  }
  return pairs;
}

TEST(CacheFile, WritesWhatTheJsonLibraryWritesAndReadsItBack) {
  const std::vector<Pairs> cases = {
      {},
      {{"metrics",
        R"({"groupName":"CPU","guid":"g","metrics":{"user":12.5},"timestamp":"2024-03-05 14:07:00.000 UTC"})"}},
      {{"metrics", "quote \" backslash \\ slash / tab \t newline \n return \r"},
       {"heartbeat", std::string("bell \a nul ") + std::string(1, '\0') + " escape \x1b delete \x7f form \f back \b"}},
      {{"m\xc3\xa9triques", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xef\xbf\xbf"}},
      {{"", ""}, {"metrics", "  spaces  "}},
  };
  for (const auto& pairs : cases) {
    const std::string text = Format(pairs);
    EXPECT_EQ(text, LibraryFormat(pairs));
    EXPECT_EQ(Parse(text), pairs);
  }
  EXPECT_EQ(Format({}), "null") << "a pass with nothing ready";

  // Text that is not UTF-8 cannot be written as JSON: refused like the
  // library refuses it.
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "caf\xc3"}) {
    EXPECT_THROW(Format({{"metrics", bad}}), std::exception) << "bytes " << json(bad.size());
  }
}

TEST(CacheFile, ReadsAnyDocumentAsTheJsonLibraryDoes) {
  struct Case {
    const char* content;
    const char* why;
  };
  const Case cases[] = {
      {"null\n", "a pass with nothing ready"},
      {"[]", "empty array"},
      {R"([{"topicName":"t","streamData":"s"}])", "compact, other key order"},
      {" \t\r\n[ { \"streamData\" : \"s\" , \"topicName\" : \"t\" } ]\n ", "white space everywhere"},
      {R"([{"streamData":"a\u00e9\u20ac\ud83d\ude00\/\"","topicName":"t"}])", "unicode escapes and a surrogate pair"},
      {R"([{"streamData":"s","topicName":"t","extra":"x","streamData":"last"}])", "extra key, repeated key"},
      {R"([{"topicName":"t"},{"topicName":"t","streamData":"kept"}])", "an element without data is skipped"},
      {R"([{"topicName":"t","streamData":5},{"topicName":"t","streamData":"kept"}])", "data that is no text"},
      {R"([1,"x",null,{"topicName":"t","streamData":"kept"}])", "elements that are no objects"},
      {R"({"a":{"topicName":"t","streamData":"in an object"}})", "an object's members are its elements"},
      {R"([{"topicName":"t","streamData":"s","nested":{"x":[1,2]}}])", "nested values beside the texts"},
  };
  for (const auto& c : cases) {
    std::size_t expectedSkipped = 0;
    const Pairs expected = LibraryParse(c.content, expectedSkipped);
    std::size_t skipped = 0;
    EXPECT_EQ(Parse(c.content, &skipped), expected) << c.why;
    EXPECT_EQ(skipped, expectedSkipped) << c.why;
  }

  struct Bad {
    const char* content;
    const char* why;
  };
  const Bad bad[] = {
      {"not json", "no JSON at all"},
      {R"([{"topicName":"t","streamData":"s"})", "cut short"},
      {"[{\"topicName\":\"t\",\"streamData\":\"raw\ncontrol\"}]", "raw control character in a string"},
      {R"([{"topicName":"t","streamData":"\ude00"}])", "lone low surrogate"},
      {"[{\"topicName\":\"t\",\"streamData\":\"\xff\"}]", "bytes that are not UTF-8"},
      {"", "empty file"},
  };
  for (const auto& b : bad) {
    std::string libraryError;
    try {
      const json parsed = json::parse(b.content);
      ADD_FAILURE() << "the library accepted " << parsed.dump();
    } catch (const json::exception& e) {
      libraryError = e.what();
    }
    ASSERT_FALSE(libraryError.empty()) << b.why;
    std::list<KafkaMessage> messages;
    try {
      Common::Kafka::ParseCacheFile(b.content, messages);
      ADD_FAILURE() << "accepted: " << b.why;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), libraryError) << "the parser's own reason: " << b.why;
    }
    EXPECT_TRUE(messages.empty()) << b.why;
  }
}

}  // namespace
