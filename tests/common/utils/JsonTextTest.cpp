// The agent's one JSON writer, and the cuts of outside text: bytes that are
// not UTF-8 are replaced, a cut never splits a character.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/utils/JsonText.h"

namespace {

using Common::Utils::DumpJson;
using Common::Utils::JsonTextWriter;
using Common::Utils::QuoteOutsideText;
using Common::Utils::Utf8Prefix;
using nlohmann::json;

const std::string REPLACEMENT = "\xEF\xBF\xBD";

// What the error lines about outside documents may say: never the text the
// JSON library quotes from the document.
TEST(JsonText, DocumentErrorsNameTheKindAndByteOnly) {
  const auto describe = [](const auto& action) {
    try {
      action();
    } catch (const std::exception& e) {
      return Common::Utils::DescribeDocumentError(e);
    }
    return std::string("no error");
  };
  EXPECT_EQ(describe([] { const json v = json::parse(R"({"k": "s3cret)"); }), "JSON parse error 101 at byte 14");
  EXPECT_EQ(describe([] { const json v = json::parse(R"({"k": tru3})"); }), "JSON parse error 101 at byte 10");
  EXPECT_EQ(describe([] { const json v = json::parse(R"({"k": 1} "s3cret")"); }), "JSON parse error 101 at byte 17");
  EXPECT_EQ(describe([] { (void)json::parse(R"({"k": 5})").at("k").get<std::string>(); }), "JSON type error 302");
  EXPECT_EQ(describe([] { (void)json::parse(R"({"k": 5})").at("s3cret"); }), "JSON out of range error 403");
  EXPECT_EQ(describe([] { throw std::runtime_error("an element of \"items\" is not an object"); }),
            "an element of \"items\" is not an object")
      << "the agent's own texts stay";
}

TEST(JsonText, InvalidUtf8IsReplacedInValuesAndKeys) {
  struct Case {
    std::string text;
    std::string expected;
    const char* why;
  };
  const Case cases[] = {
      {"plain", "plain", "valid text is unchanged"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80", "valid multi-byte characters stay"},
      {"x\xFF", "x" + REPLACEMENT, "a trailing 0xFF"},
      {"\x80x", REPLACEMENT + "x", "a lone continuation byte"},
      {"\xED\xA0\x80", REPLACEMENT + REPLACEMENT + REPLACEMENT, "a surrogate is not UTF-8: each byte replaced"},
      {"a\xE2\x82", "a" + REPLACEMENT, "a character cut short at the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const json value = {{"key", c.text}, {c.text, json::array({c.text})}};
    std::string compact;
    ASSERT_NO_THROW(compact = DumpJson(value));
    const json back = json::parse(compact);
    EXPECT_EQ(back["key"], c.expected);
    EXPECT_EQ(back[c.expected], json::array({c.expected})) << "keys are written alike";
    EXPECT_EQ(DumpJson(value, 2), back.dump(2)) << "the indented form differs only in layout";
    JsonTextWriter writer;
    EXPECT_EQ(writer.Write(value), compact) << "the reusable writer writes the same text";
    EXPECT_EQ(writer.Write(json{{"n", 1}}), R"({"n":1})") << "and starts afresh for the next value";
  }
}

TEST(JsonText, PrefixNeverEndsInsideACharacter) {
  const std::string euro = "\xE2\x82\xAC";
  const std::string grinning = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
    const char* why;
  };
  const Case cases[] = {
      {"abc", 3, "abc", "short enough"},
      {"abcd", 3, "abc", "ASCII is cut at the limit"},
      {"ab" + euro, 3, "ab", "a 3-byte character across the limit goes whole"},
      {"a" + grinning, 3, "a", "a 4-byte character after its first byte"},
      {"a" + grinning, 4, "a", "a 4-byte character after its third byte"},
      {"a" + grinning + "b", 5, "a" + grinning, "a character that ends at the limit stays"},
      {"ab\x80\x80\x80\x80\x80", 5, "ab\x80\x80\x80", "a run of stray continuation bytes is cut at the limit"},
      {"\x80\x80z", 1, "\x80", "continuation bytes from the start are cut at the limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(std::string(Utf8Prefix(c.text, c.max)), c.expected);
  }
}

TEST(JsonText, OutsideTextIsQuotedUpTo1024BytesAndItsLength) {
  EXPECT_EQ(QuoteOutsideText(std::string(1024, 'a')), std::string(1024, 'a')) << "exactly the limit stays whole";
  EXPECT_EQ(QuoteOutsideText(std::string(1025, 'a')), std::string(1024, 'a') + "... (1025 bytes)");
  const std::string grinning = "\xF0\x9F\x98\x80";
  EXPECT_EQ(QuoteOutsideText(std::string(1022, 'a') + grinning), std::string(1022, 'a') + "... (1026 bytes)")
      << "never inside a character";
  EXPECT_EQ(QuoteOutsideText(""), "");
  EXPECT_EQ(QuoteOutsideText(std::string(65534, 'a') + grinning, 65536), std::string(65534, 'a') + "... (65538 bytes)")
      << "another cut, the same rule";
  EXPECT_EQ(QuoteOutsideText(std::string(65536, 'a'), 65536), std::string(65536, 'a'));
}

}  // namespace
