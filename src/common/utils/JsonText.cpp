#include "common/utils/JsonText.h"

#include <istream>
#include <iterator>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace Common::Utils {

namespace {

using nlohmann::json;

using Serializer = nlohmann::detail::serializer<nlohmann::json>;

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// A UTF-8 character has at most three bytes after its first.
constexpr std::size_t MAX_CONTINUATION_BYTES = 3;

// The library's own tree builder, with a count of the open arrays and
// objects: the first one past the bound stops the parser, which then returns
// at once without reading further.
class DepthBoundReader {
 public:
  explicit DepthBoundReader(json& result) : m_builder(result, true) {}

  bool null() { return m_builder.null(); }
  bool boolean(bool value) { return m_builder.boolean(value); }
  bool number_integer(json::number_integer_t value) { return m_builder.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return m_builder.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return m_builder.number_float(value, text);
  }
  bool string(json::string_t& value) { return m_builder.string(value); }
  bool binary(json::binary_t& value) { return m_builder.binary(value); }
  bool start_object(std::size_t elements) { return Enter() && m_builder.start_object(elements); }
  bool key(json::string_t& name) { return m_builder.key(name); }
  bool end_object() {
    --m_depth;
    return m_builder.end_object();
  }
  bool start_array(std::size_t elements) { return Enter() && m_builder.start_array(elements); }
  bool end_array() {
    --m_depth;
    return m_builder.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& failure) {
    // A number no type can hold ("1e999") comes as out_of_range, which the
    // readers' handling of malformed text would not catch: it is malformed
    // text like any other. The token is outside text and is left out.
    if constexpr (std::is_same_v<Exception, nlohmann::detail::out_of_range>) {
      throw json::parse_error::create(101, position, "syntax error while parsing value - number out of range",
                                      nullptr);
    }
    return m_builder.parse_error(position, token, failure);
  }

 private:
  bool Enter() { return ++m_depth <= MAX_JSON_DEPTH; }

  nlohmann::detail::json_sax_dom_parser<json> m_builder;
  std::size_t m_depth = 0;
};

// Where the parser stopped: one past the offset of the first bracket, outside
// a string, that opens level MAX_JSON_DEPTH + 1 (the library counts bytes
// from 1). Everything before it parsed, so the brackets outside strings are
// exactly the levels the parser saw.
std::size_t ByteOfFirstTooDeepLevel(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) {
        return at + 1;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

}  // namespace

json ParseJson(std::string_view text) {
  json result;
  DepthBoundReader reader(result);
  // Malformed text throws from the builder, with the library's own position;
  // only the depth bound stops the parser without an exception.
  if (!json::sax_parse(text.begin(), text.end(), &reader)) {
    throw json::parse_error::create(
        101, ByteOfFirstTooDeepLevel(text),
        "syntax error while parsing value - nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", nullptr);
  }
  return result;
}

json ParseJson(std::istream& stream) {
  const std::string text{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  return ParseJson(text);
}

std::string DumpJson(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct JsonTextWriter::Impl {
  Impl() : serializer(nlohmann::detail::output_adapter<char>(buffer), ' ', nlohmann::json::error_handler_t::replace) {}
  std::string buffer;
  Serializer serializer;
};

JsonTextWriter::JsonTextWriter() : m_impl(std::make_unique<Impl>()) {
  m_impl->buffer.reserve(4096);
}

JsonTextWriter::~JsonTextWriter() = default;

const std::string& JsonTextWriter::Write(const nlohmann::json& value) {
  m_impl->buffer.clear();
  m_impl->serializer.dump(value, false, false, 0);
  return m_impl->buffer;
}

std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) {
    return text;
  }
  // The first byte left out continuing a character means that character
  // started inside the prefix: leave it out whole. More continuation bytes
  // than a character can have are not UTF-8 anyway; the cut then stays.
  std::size_t cut = maxBytes;
  std::size_t steps = 0;
  while (cut > 0 && steps <= MAX_CONTINUATION_BYTES && IsContinuationByte(text[cut])) {
    --cut;
    ++steps;
  }
  if (steps > MAX_CONTINUATION_BYTES || IsContinuationByte(text[cut])) {
    cut = maxBytes;
  }
  return text.substr(0, cut);
}

std::string QuoteOutsideText(std::string_view text) {
  return QuoteOutsideText(text, OUTSIDE_TEXT_QUOTE_BYTES);
}

std::string QuoteOutsideText(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) {
    return std::string(text);
  }
  std::string quoted(Utf8Prefix(text, maxBytes));
  quoted += "... (";
  quoted += std::to_string(text.size());
  quoted += " bytes)";
  return quoted;
}

std::string DescribeDocumentError(const std::exception& error) {
  if (const auto* parse = dynamic_cast<const json::parse_error*>(&error)) {
    return "JSON parse error " + std::to_string(parse->id) + " at byte " + std::to_string(parse->byte);
  }
  if (const auto* library = dynamic_cast<const json::exception*>(&error)) {
    const char* kind = "JSON error ";
    if (dynamic_cast<const json::type_error*>(&error) != nullptr) {
      kind = "JSON type error ";
    } else if (dynamic_cast<const json::out_of_range*>(&error) != nullptr) {
      kind = "JSON out of range error ";
    } else if (dynamic_cast<const json::invalid_iterator*>(&error) != nullptr) {
      kind = "JSON invalid iterator error ";
    }
    return kind + std::to_string(library->id);
  }
  return QuoteOutsideText(error.what());
}

}  // namespace Common::Utils
