// The agent's one JSON reader and writer, and the cuts of outside text: a
// document nested too deeply is refused, bytes that are not UTF-8 are
// replaced, a cut never splits a character.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utils/JsonText.h"

namespace {

using Common::Utils::DumpJson;
using Common::Utils::JsonTextWriter;
using Common::Utils::MAX_JSON_DEPTH;
using Common::Utils::ParseJson;
using Common::Utils::QuoteOutsideText;
using Common::Utils::Utf8Prefix;
using nlohmann::json;

const std::string REPLACEMENT = "\xEF\xBF\xBD";

// `levels` arrays (or objects with the member "k") inside each other around
// `inner`.
std::string Nested(std::size_t levels, bool objects, const std::string& inner = "1") {
  std::string text;
  text.reserve(levels * 6 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) {
    text += objects ? "{\"k\":" : "[";
  }
  text += inner;
  text.append(levels, objects ? '}' : ']');
  return text;
}

std::string ParseFailure(const std::string& text) {
  try {
    (void)ParseJson(text);
  } catch (const json::parse_error& e) {
    return e.what();
  }
  return "parsed";
}

// The bound is counted while the document is read: a document at the bound is
// a value like any other (written, copied, compared), one level more is a
// syntax error at the bracket that opens it, and so is a document far deeper,
// whose rest is never read.
TEST(JsonText, DocumentsNestedPastTheBoundAreRefusedWhileParsing) {
  const std::string refusal = "syntax error while parsing value - nested deeper than 512 levels";
  const std::string deepString = "\"" + std::string(100000, '[') + "\"";
  struct Case {
    std::string text;
    std::string failure;  // empty: parses
    const char* why;
  };
  const std::vector<Case> cases = {
      {Nested(MAX_JSON_DEPTH, false), "", "arrays at the bound"},
      {Nested(MAX_JSON_DEPTH, true), "", "objects at the bound"},
      {Nested(MAX_JSON_DEPTH / 2, true, Nested(MAX_JSON_DEPTH / 2, false)), "", "both kinds, at the bound together"},
      {"[" + Nested(MAX_JSON_DEPTH - 1, true) + "," + Nested(MAX_JSON_DEPTH - 1, false) + "]", "",
       "many members each within the bound"},
      {Nested(MAX_JSON_DEPTH, false, deepString), "", "brackets inside a string are text"},
      {Nested(MAX_JSON_DEPTH + 1, false), "[json.exception.parse_error.101] parse error at byte 513: " + refusal,
       "one array level too many"},
      {Nested(MAX_JSON_DEPTH + 1, true), "[json.exception.parse_error.101] parse error at byte 2561: " + refusal,
       "one object level too many"},
      {Nested(100000, false), "[json.exception.parse_error.101] parse error at byte 513: " + refusal, "100,000 arrays"},
      {Nested(100000, true), "[json.exception.parse_error.101] parse error at byte 2561: " + refusal,
       "100,000 objects"},
      {std::string(100000, '['), "[json.exception.parse_error.101] parse error at byte 513: " + refusal,
       "never closed: refused before the end is missed"},
      {"[\"a\\\"[\"," + Nested(MAX_JSON_DEPTH, false) + "]",
       "[json.exception.parse_error.101] parse error at byte 520: " + refusal,
       "an escaped quote does not end the string before it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (!c.failure.empty()) {
      EXPECT_EQ(ParseFailure(c.text), c.failure);
      std::istringstream stream(c.text);
      EXPECT_THROW((void)ParseJson(stream), json::parse_error) << "a stream is bounded alike";
      continue;
    }
    json value;
    ASSERT_NO_THROW(value = ParseJson(c.text));
    EXPECT_EQ(value, json::parse(c.text)) << "the library's own value";
    const json copy = value;
    EXPECT_EQ(DumpJson(copy), DumpJson(json::parse(c.text)));
    std::istringstream stream(c.text);
    EXPECT_EQ(ParseJson(stream), value);
  }
  EXPECT_EQ(Common::Utils::DescribeDocumentError(json::parse_error::create(101, 513, refusal, nullptr)),
            "JSON parse error 101 at byte 513")
      << "error lines name it as any syntax error";
}

// Apart from the bound, the entry point is the library's strict parse: the
// same values, the same errors at the same bytes.
TEST(JsonText, ParsesAndFailsAsTheLibraryDoes) {
  const std::vector<std::string> texts = {
      R"({"b": [1, -2, 3.5e2, true, null, "x\u00e9"], "a": {}})",
      " 7 ",
      "",
      "   ",
      "{broken",
      R"({"k": tru3})",
      R"({"k": 1} "s3cret")",
      "{} {}",
      "[1,]",
      "/* comment */ 1",
      "\"\xFF\"",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::string expected = "parsed";
    json library;
    try {
      library = json::parse(text);
    } catch (const json::parse_error& e) {
      expected = e.what();
    }
    EXPECT_EQ(ParseFailure(text), expected);
    if (expected == "parsed") {
      EXPECT_EQ(ParseJson(text), library);
    }
  }
}

// A number too large for any type is refused by the library with an
// out_of_range exception, which no reader's handling of malformed text
// catches; the entry point makes it a syntax error at the number's end.
TEST(JsonText, NumbersNoTypeCanHoldAreSyntaxErrors) {
  const std::string refusal = "syntax error while parsing value - number out of range";
  struct Case {
    std::string text;
    std::string failure;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"1e999", "[json.exception.parse_error.101] parse error at byte 5: " + refusal, "a float past the double range"},
      {R"({"Interval": -1e400})", "[json.exception.parse_error.101] parse error at byte 19: " + refusal,
       "a negative one inside an object"},
      {"[" + std::string(400, '6') + "e5666]", "[json.exception.parse_error.101] parse error at byte 406: " + refusal,
       "a long mantissa and exponent, as the fuzzer found"},
      {"18446744073709551616", "parsed", "an integer past 64 bits is read as a float, as the library does"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseFailure(c.text), c.failure);
  }
}

// Readers of outside JSON call ParseJson: the library's parse would hand a
// document of any depth to the walks after it.
TEST(JsonText, EveryReaderOfTheAgentParsesThroughTheBoundedEntryPoint) {
  namespace fs = std::filesystem;
  const fs::path sources = fs::path(DARNU_SOURCE_DIR) / "src";
  const fs::path entryPoint = sources / "common" / "utils" / "JsonText.cpp";
  // A DOM parse of the library, whatever its spelling: nlohmann::json::parse(,
  // json::parse (, basic_json<...>::parse(, ordered_json::parse( and the like.
  const std::regex libraryParse(R"(json\s*(<[^>]*>)?\s*::\s*parse\s*\()");
  std::vector<std::string> offenders;
  for (const auto& entry : fs::recursive_directory_iterator(sources)) {
    if (!entry.is_regular_file() || entry.path() == entryPoint) {
      continue;
    }
    std::ifstream file(entry.path());
    std::size_t number = 0;
    for (std::string line; std::getline(file, line);) {
      ++number;
      if (std::regex_search(line, libraryParse)) {
        offenders.push_back(fs::relative(entry.path(), sources).string() + ":" + std::to_string(number));
      }
    }
  }
  EXPECT_TRUE(offenders.empty()) << "parse with Common::Utils::ParseJson instead: "
                                 << ::testing::PrintToString(offenders);
}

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
