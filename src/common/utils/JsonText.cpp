#include "common/utils/JsonText.h"

#include <nlohmann/json.hpp>

namespace Common::Utils {

namespace {

using Serializer = nlohmann::detail::serializer<nlohmann::json>;

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

// A UTF-8 character has at most three bytes after its first.
constexpr std::size_t MAX_CONTINUATION_BYTES = 3;

}  // namespace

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
  using nlohmann::json;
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
