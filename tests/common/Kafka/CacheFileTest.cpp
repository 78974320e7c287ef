// The cache file content: written exactly as the JSON library would write it,
// and read back into the same messages the JSON library would find.

#include <gtest/gtest.h>

#include <list>
#include <random>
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

// The messages live in a std::list so their addresses stay fixed as more are added; the pointers
// taken below must stay valid until the formatter reads them.
std::string Format(const Pairs& pairs) {
  std::list<KafkaMessage> messages;
  std::vector<const KafkaMessage*> pointers;
  for (const auto& [topic, text] : pairs) {
    messages.emplace_back(topic, text);
    pointers.push_back(&messages.back());
  }
  // The formatter takes pointers to messages, in the order given, and returns the whole file text.
  return Common::Kafka::FormatCacheFile(pointers);
}

// What the JSON library makes of the same messages.
std::string LibraryFormat(const Pairs& pairs) {
  json document;
  for (const auto& [topic, text] : pairs) {
    // Each element is an object with topicName and streamData; the library orders object keys
    // alphabetically, so streamData is written first.
    document.push_back({{"topicName", topic}, {"streamData", text}});
  }
  // Two-space indent, non-ASCII bytes kept raw, and invalid UTF-8 replaced by U+FFFD instead of
  // throwing: the formatter must produce these exact bytes.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

// Reads the content through the code under test and returns topic/data pairs. When skipped is
// given, it receives the count ParseCacheFile returns, which callers compare to the number of
// elements the library skips.
Pairs Parse(const std::string& content, std::size_t* skipped = nullptr) {
  std::list<KafkaMessage> messages;
  const std::size_t count = Common::Kafka::ParseCacheFile(content, messages);
  if (skipped != nullptr) {
    *skipped = count;
  }
  Pairs pairs;
  for (const auto& message : messages) {
    pairs.emplace_back(message.getTopicName(), message.getMessage());
    // Every message read back must be in the READY state, whatever the file held.
    EXPECT_EQ(message.getState(), Common::Kafka::KafkaMessageState::READY);
  }
  return pairs;
}

// What the JSON library finds in a document: the elements that hold both texts.
Pairs LibraryParse(const std::string& content, std::size_t& skipped) {
  Pairs pairs;
  skipped = 0;
  // Iterating a parsed document visits an array's elements or an object's member values, which is
  // why an object wrapper's members count as elements in a later case.
  for (const auto& element : json::parse(content)) {
    // An element counts only if it is an object holding both keys as strings; a number as data, a
    // bare string or null is skipped.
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
  // The cases cover no messages, a metric record, every JSON escape including an embedded NUL
  // byte, multi-byte UTF-8 sequences up to four bytes, and an empty topic and data.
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
  // An empty list formats as the JSON null rather than "[]", because the library dumps a document
  // that was never filled as null.
  EXPECT_EQ(Format({}), "null") << "a pass with nothing ready";

  // Text that is not UTF-8 (a corrupt cache file read back) is written with
  // U+FFFD in place of the bad bytes, as the library's replacing writer does:
  // the file's other messages are kept.
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "caf\xc3"}) {
    const Pairs pairs = {{"metrics", "good"}, {"metrics", bad}};
    std::string written;
    // Each text is invalid UTF-8; formatting must not throw and must equal the library's replacing
    // output byte for byte.
    ASSERT_NO_THROW(written = Format(pairs)) << "bytes " << bad.size();
    EXPECT_EQ(written, LibraryFormat(pairs));
    // Read back, both messages are still there: the good one unchanged and the bad one holding the
    // replacement character's UTF-8 bytes.
    const Pairs back = Parse(written);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].second, "good");
    EXPECT_NE(back[1].second.find("\xEF\xBF\xBD"), std::string::npos);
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
    // The library's reading is the standard, so a repeated key must resolve to whichever value the
    // library keeps.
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
  // For each malformed document the library must throw, and its message becomes the exact text the
  // parser's runtime_error must carry.
  for (const auto& b : bad) {
    std::string libraryError;
    try {
      const json parsed = json::parse(b.content);
      ADD_FAILURE() << "the library accepted " << parsed.dump();
    } catch (const json::exception& e) {
      libraryError = e.what();
    }
    // This makes sure the comparison below is never made against an empty reason.
    ASSERT_FALSE(libraryError.empty()) << b.why;
    std::list<KafkaMessage> messages;
    try {
      Common::Kafka::ParseCacheFile(b.content, messages);
      ADD_FAILURE() << "accepted: " << b.why;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), libraryError) << "the parser's own reason: " << b.why;
    }
    // A failed parse must leave the output empty, even when one whole element came before the
    // error, as in the cut-short case.
    EXPECT_TRUE(messages.empty()) << b.why;
  }
}

// Escapes and UTF-8 sequences at every position around the 16-byte blocks the
// writer and the reader scan: random texts built from tricky pieces, written
// and read beside the JSON library.
TEST(CacheFile, MatchesTheJsonLibraryOnRandomTrickyTexts) {
  // The 16-character piece shifts the other pieces by whole blocks, and the short pieces shift
  // them by one to four bytes. Together they place escapes and multi-byte sequences at every
  // offset within a 16-byte block.
  const std::vector<std::string> pieces = {"a",
                                           "metrics",
                                           "0123456789abcdef",
                                           "\"",
                                           "\\",
                                           "/",
                                           "\n",
                                           "\t",
                                           "\b",
                                           "\f",
                                           "\r",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           " ",
                                           "\xc3\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "\xef\xbf\xbf",
                                           "\xed\x9f\xbf",
                                           R"({"groupName":"CPU","metrics":{"user":12.5}})"};
  // A fixed seed makes every round repeatable, so a reported round number pins down its input.
  std::mt19937 random(20240305);
  // text(max) joins between 0 and max random pieces, so a topic from text(3) may be empty.
  const auto text = [&](std::size_t maxPieces) {
    std::string out;
    for (std::size_t n = random() % (maxPieces + 1); n > 0; --n) {
      out += pieces[random() % pieces.size()];
    }
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    Pairs pairs;
    for (std::size_t n = 1 + random() % 4; n > 0; --n) {
      // The first ten rounds allow up to 400 pieces per data text, giving long strings that cross
      // many blocks; later rounds allow up to 40.
      pairs.emplace_back(text(3), text(round < 10 ? 400 : 40));
    }
    const std::string written = Format(pairs);
    ASSERT_EQ(written, LibraryFormat(pairs)) << "round " << round;
    ASSERT_EQ(Parse(written), pairs) << "round " << round;

    // The same texts as the library writes them with every non-ASCII
    // character escaped, compact and with surrogate pairs.
    json document;
    for (const auto& [topic, data] : pairs) {
      document.push_back({{"topicName", topic}, {"streamData", data}});
    }
    // dump(-1, ' ', true) writes compact output with every non-ASCII character escaped and
    // four-byte characters as surrogate pairs, so the parser must decode escapes back to the same
    // bytes.
    ASSERT_EQ(Parse(document.dump(-1, ' ', true)), pairs) << "round " << round;

    // One byte spoiled at a random place: a byte that is not UTF-8 is
    // replaced when written, and a raw control character or broken UTF-8 in
    // a document fails with the library's reason.
    std::string data = pairs.front().second + text(2) + "0123456789abcdef0123456789abcdef";
    // The two appended 16-character runs make data at least 32 bytes long, so the modulo never
    // divides by zero.
    const std::size_t at = random() % data.size();
    const std::string spoiled = data.substr(0, at) + "\xff" + data.substr(at);
    EXPECT_EQ(Format({{"metrics", spoiled}}), LibraryFormat({{"metrics", spoiled}})) << "round " << round;
    for (const char bad : {'\x01', '\xff', '\xc3'}) {
      std::string content = written;
      // 15 is the length of "\"streamData\": \"". The span ends at the quote before the next key,
      // which relies on the two-space layout with streamData written before topicName.
      const std::size_t first = content.find("\"streamData\": \"") + 15;
      const std::size_t last = content.find("\",\n    \"topicName\"");
      // An empty first data text leaves no byte to overwrite, and the other bad bytes would find
      // the same empty span.
      if (last == first) {
        break;  // no data to spoil
      }
      // Overwriting keeps the document's length and places the bad byte somewhere inside the first
      // data text.
      content[first + random() % (last - first)] = bad;
      std::list<KafkaMessage> messages;
      std::string libraryError;
      try {
        const json parsed = json::parse(content);
      } catch (const json::exception& e) {
        libraryError = e.what();
      }
      // If the library still accepts the content, the parser must read it the same way rather than
      // fail.
      if (libraryError.empty()) {
        // The byte replaced one after a backslash: still a document.
        std::size_t expectedSkipped = 0;
        EXPECT_EQ(Parse(content), LibraryParse(content, expectedSkipped)) << "round " << round;
        continue;
      }
      try {
        // A spoiled document the library rejects must throw, carrying the library's reason word
        // for word.
        Common::Kafka::ParseCacheFile(content, messages);
        ADD_FAILURE() << "accepted a spoiled document, round " << round;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), libraryError) << "round " << round;
      }
    }
  }
}

}  // namespace

namespace {

// The passes that tried a message of a topic no longer registered go into the
// file with it and come back when it is read, whichever reader reads it;
// files without them (those of earlier versions) still replay, counting 0.
TEST(CacheFile, KeepsThePassesThatTriedAMessage) {
  // Three messages: one with five tried passes, one with none, and one at the pass limit the class
  // defines.
  std::list<KafkaMessage> messages;
  messages.emplace_back("retired", "{\"n\":1}", 5);
  messages.emplace_back("metrics", "{\"n\":2}");
  messages.emplace_back("retired", "{\"n\":3}", KafkaMessage::UNREGISTERED_TOPIC_PASSES);
  std::vector<const KafkaMessage*> pointers;
  json document;
  for (const auto& message : messages) {
    pointers.push_back(&message);
    json element = {{"topicName", message.getTopicName()}, {"streamData", message.getMessage()}};
    // The oracle writes triedPasses only when it is positive, so a message never tried is written
    // in the earlier layout.
    if (message.getTriedPasses() > 0) {
      element["triedPasses"] = message.getTriedPasses();
    }
    document.push_back(element);
  }
  const std::string written = Common::Kafka::FormatCacheFile(pointers);
  // Plain dump(2) matches here because every text is ASCII and needs no replacement.
  EXPECT_EQ(written, document.dump(2)) << "as the library writes it";
  std::list<KafkaMessage> back;
  Common::Kafka::ParseCacheFile(written, back);
  std::vector<int> counts;
  for (const auto& message : back) {
    counts.push_back(message.getTriedPasses());
  }
  // The count survives the round trip: five, none, and the limit, which reads back as 60.
  EXPECT_EQ(counts, (std::vector<int>{5, 0, 60}));

  struct Case {
    std::string content;
    int tried;
    const char* why;
  };
  const Case cases[] = {
      {R"([{"streamData":"s","topicName":"t"}])", 0, "a file of an earlier version"},
      {R"([{"streamData":"s","topicName":"t","triedPasses":7}])", 7, "compact"},
      {R"([{"triedPasses" : 12 , "streamData":"s","topicName":"t"}])", 12, "first, with white space"},
      {R"([{"streamData":"s","topicName":"t","triedPasses":250}])", 60, "more than the limit counts as the limit"},
      {R"([{"streamData":"s","topicName":"t","triedPasses":"7"}])", 0, "a text counts nothing"},
      {R"([{"streamData":"s","topicName":"t","triedPasses":-1}])", 0, "a negative number counts nothing"},
      {R"([{"streamData":"s","topicName":"t","triedPasses":1.5}])", 0, "a fraction counts nothing"},
      {R"([{"streamData":"s","topicName":"t","triedPasses":1e2}])", 0, "an exponent counts nothing"},
      {R"([{"streamData":"s","topicName":"t","triedPasses":99999999999999999999}])", 0, "beyond 64 bits"},
      {R"([{"streamData":"s","topicName":"t","triedPasses":9999999999999999999}])", 60, "nineteen digits"},
      {R"([{"streamData":"s","topicName":"t","triedPasses":3,"triedPasses":"x"}])", 0, "repeated: the last counts"},
      {R"([{"streamData":"s","topicName":"t","triedPasses":"x","triedPasses":3}])", 3, "repeated, the other way"},
  };
  // triedPasses counts only as a non-negative integer without fraction or exponent. Values above
  // the limit count as 60. A number too large for 64 bits counts 0, while nineteen nines, which
  // fit, count as 60. When the key repeats, the last value decides.
  for (const auto& c : cases) {
    std::list<KafkaMessage> read;
    Common::Kafka::ParseCacheFile(c.content, read);
    ASSERT_EQ(read.size(), 1u) << c.why;
    EXPECT_EQ(read.front().getTriedPasses(), c.tried) << c.why;
    // Whatever happens to the count, the data text is still read.
    EXPECT_EQ(read.front().getMessage(), "s") << c.why;
  }
}

}  // namespace
