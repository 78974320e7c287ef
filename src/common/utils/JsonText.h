#pragma once

#include <cstddef>
#include <exception>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace Common::Utils {

// Every JSON text the agent reads goes through ParseJson. Nodes, plug-in
// output, tool output and files come from outside, and every later walk of a
// parsed value (writing it, validating it against a schema, copying or
// comparing it) recurses once per level of nesting: a document of a few
// hundred kilobytes of brackets would overflow the stack of whichever thread
// walks it first. Real documents stay far below the bound.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses the text as one JSON document in strict mode (only white space may
// follow the value), exactly as the JSON library's parse does, and refuses a
// document nested deeper than MAX_JSON_DEPTH while it is read, before any of
// it is walked. Throws the JSON library's parse_error for both, so a reader
// handles a refused document as it handles any other that does not parse.
nlohmann::json ParseJson(std::string_view text);
// The same for the whole rest of the stream.
nlohmann::json ParseJson(std::istream& stream);

// Every JSON text the agent writes goes through here. Strings in a JSON value
// may hold bytes from outside (plug-in output, node contents, file contents,
// process names) that are not UTF-8; the JSON library would refuse the whole
// value. Each invalid byte sequence is written as U+FFFD instead, so that one
// bad byte never costs a heartbeat, a record or a file.

// Compact text (indent < 0) or text indented by that many blanks; keys in the
// value's order (sorted for objects).
std::string DumpJson(const nlohmann::json& value, int indent = -1);

// Writes compact texts into one buffer that is reused from value to value,
// for writers that produce many texts in a row.
class JsonTextWriter {
 public:
  JsonTextWriter();
  ~JsonTextWriter();
  JsonTextWriter(const JsonTextWriter&) = delete;
  JsonTextWriter& operator=(const JsonTextWriter&) = delete;

  // The text of the value; valid until the next call.
  const std::string& Write(const nlohmann::json& value);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// The longest start of the text that holds at most maxBytes bytes and does not
// end inside a UTF-8 character.
std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes);

// Outside text quoted in a log line or a heartbeat is cut to this many bytes.
inline constexpr std::size_t OUTSIDE_TEXT_QUOTE_BYTES = 1024;

// The text itself when it is at most OUTSIDE_TEXT_QUOTE_BYTES long; else its
// first OUTSIDE_TEXT_QUOTE_BYTES bytes (cut on a character boundary), "... ("
// its whole length in bytes and " bytes)".
std::string QuoteOutsideText(std::string_view text);
// The same rule with another cut, for outside text kept in a record.
std::string QuoteOutsideText(std::string_view text, std::size_t maxBytes);

// What a log line may say about an error met while reading a document from
// outside: for the JSON library's errors, the kind, its number and, for a
// syntax error, the byte where it was found. The library's own text quotes
// the token it was reading, which may be part of a secret (pod definitions
// carry environment values), so it is never used. Other errors keep their
// text, cut as QuoteOutsideText cuts.
std::string DescribeDocumentError(const std::exception& error);

}  // namespace Common::Utils
