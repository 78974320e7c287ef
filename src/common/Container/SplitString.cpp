/*
 * Splits text into views without copying. Each separator string becomes a 256-entry membership
 * table. One form returns flat tokens; the other groups tokens into rows. Runs of separators are
 * skipped, so no empty token is produced.
 */
#include "common/Container/SplitString.h"

#include <array>

namespace Common::Container {

namespace {

// A 256-entry membership table: separator tests are one load per character.
struct CharSet {
  explicit CharSet(const std::string& chars) {
    for (unsigned char c : chars) {
      // Going through unsigned char keeps bytes above 127 inside the table. A repeated separator
      // just sets the same entry again.
      m_member[c] = true;
    }
  }
  bool contains(char c) const { return m_member[static_cast<unsigned char>(c)]; }
  std::array<bool, 256> m_member{};
};

}  // namespace

std::vector<boost::string_ref> SplitString(boost::string_ref text, const std::string& separators) {
  const CharSet seps(separators);
  std::vector<boost::string_ref> tokens;
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    // Leading separators are skipped, then the run that follows becomes a token. For example,
    // ",,a,,b," split at "," gives a and b; the trailing run is empty and adds nothing.
    while (i < size && seps.contains(data[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < size && !seps.contains(data[i])) {
      ++i;
    }
    if (i > start) {
      tokens.emplace_back(data + start, i - start);
    }
  }
  return tokens;
}

std::vector<boost::string_ref> SplitString(const std::string& text, const std::string& separators) {
  return SplitString(boost::string_ref(text.data(), text.size()), separators);
}

void SplitString(boost::string_ref text, const std::string& rowSeparators, const std::string& tokenSeparators,
                 std::vector<std::vector<boost::string_ref>>& rows) {
  const CharSet rowSeps(rowSeparators);
  const CharSet tokenSeps(tokenSeparators);
  // The first row exists before any character is read, so text without a row separator yields
  // exactly one row.
  rows.emplace_back();
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t tokenStart = 0;
  bool inToken = false;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    const bool isRow = rowSeps.contains(c);
    // A row separator also ends the current token. For example, "a=1\n\nb" with row separator "\n"
    // and token separator "=" gives [a,1], [] and [b].
    if (isRow || tokenSeps.contains(c)) {
      if (inToken) {
        rows.back().emplace_back(data + tokenStart, i - tokenStart);
        inToken = false;
      }
      if (isRow) {
        rows.emplace_back();
      }
    } else if (!inToken) {
      inToken = true;
      tokenStart = i;
    }
  }
  if (inToken) {
    rows.back().emplace_back(data + tokenStart, size - tokenStart);
  }
  // Only a trailing empty row is dropped, such as the one opened by a final "\n". Empty text
  // leaves rows empty.
  if (rows.back().empty()) {
    rows.pop_back();
  }
}

}  // namespace Common::Container
