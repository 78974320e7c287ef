/*
 * Loads a file of lines, each holding a key and a value split by a one-character delimiter, into a
 * map of trimmed strings. ReadFile reads the whole file and hands it to ParseText; GetValue and
 * ContainsKey answer from that map, and ToString writes it back out one pair per line. Lines that
 * cannot be parsed and repeated keys are logged and skipped.
 */
#include "common/KeyValueFileReader.h"

#include <cassert>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "common/Container/SplitString.h"
#include "common/logging/Log.h"

namespace Common {

using Common::Logging::Log;

namespace {

const char* const WHITESPACE = " \t\n\v\f\r";

// Returns an empty string when the text is all whitespace; "  a b \r" gives "a b", so a CRLF file
// loses its '\r' here.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(WHITESPACE);
  if (first == std::string::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(WHITESPACE);
  return text.substr(first, last - first + 1);
}

// Either quote character toggles quoting and is dropped, so with '=' the line a="x=y" gives the
// two tokens a and x=y; a line with no delimiter gives one token.
std::vector<std::string> Tokenize(boost::string_ref line, char delimiter) {
  std::vector<std::string> tokens(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"' || c == '\'') {
      quoted = !quoted;
    } else if (c == delimiter && !quoted) {
      tokens.emplace_back();
    } else {
      tokens.back().push_back(c);
    }
  }
  return tokens;
}

}  // namespace

KeyValueFileReader::KeyValueFileReader(std::string filename, std::string delimiter)
    : m_filename(std::move(filename)), m_delimiter(std::move(delimiter)) {
  assert(!m_filename.empty());
  assert(m_delimiter.size() == 1);
}

void KeyValueFileReader::ReadFile() {
  // Cleared first, so a file that cannot be opened leaves no values behind.
  m_values.clear();
  std::string text;
  try {
    std::ifstream in(m_filename, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
      throw std::runtime_error("Unable to open file " + m_filename);
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::runtime_error&) {
    throw;
  } catch (const std::exception& e) {
    throw std::runtime_error("Unable to open file " + m_filename + ". Reason: " + e.what());
  }
  ParseText(text);
}

void KeyValueFileReader::ParseText(const std::string& text) {
  m_values.clear();
  const char delimiter = m_delimiter.empty() ? '\0' : m_delimiter[0];
  for (const auto& line : Common::Container::SplitString(text, "\n")) {
    // Only lines of spaces are skipped; a line of tabs yields one token and is warned about.
    if (line.find_first_not_of(' ') == boost::string_ref::npos) {
      continue;
    }
    const auto tokens = Tokenize(line, delimiter);
    // Exactly one unquoted delimiter is required, so a=b=c gives three tokens and is skipped.
    if (tokens.size() != 2) {
      Log::Get()(Common::Logging::warning) << "Unexpected number of tokens in line \"" << line << "\" in file \""
                                           << m_filename << "\"";
      continue;
    }
    std::string key = Trim(tokens[0]);
    std::string value = Trim(tokens[1]);
    // The first value of a key is kept.
    if (m_values.count(key) != 0) {
      Log::Get()(Common::Logging::warning) << "Encountered duplicate value for \"" << key << "\" in file \""
                                           << m_filename << "\"";
      continue;
    }
    m_values.emplace(std::move(key), std::move(value));
  }
}

const std::string& KeyValueFileReader::GetValue(const std::string& key) const {
  const auto it = m_values.find(key);
  if (it == m_values.end()) {
    throw std::runtime_error("Key \"" + key + "\" was not found in file " + m_filename);
  }
  return it->second;
}

bool KeyValueFileReader::ContainsKey(const std::string& key) const { return m_values.count(key) != 0; }

// Quotes dropped while parsing are not written back.
std::string KeyValueFileReader::ToString() const {
  std::string text;
  for (const auto& [key, value] : m_values) {
    text += key;
    text += m_delimiter;
    text += value;
    text += '\n';
  }
  return text;
}

}  // namespace Common
