/*
 * Tests a splitter that returns views into its input, in two forms. The flat form gives a token
 * list in which runs of separators and separators at the edges yield no empty tokens. The row form
 * first cuts rows on one character set, then cuts each row into tokens on another. The file also
 * tests a zip iterator over two sequences. Helpers copy the views into std::string so that results
 * compare by value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Container/SplitString.h"
#include "common/Container/ZipIterator.h"

using Common::Container::SplitString;

namespace {

// Copies each view into an owned string, so expectations compare text rather than positions in a
// buffer.
std::vector<std::string> Strings(const std::vector<boost::string_ref>& refs) {
  return {refs.begin(), refs.end()};
}

// Wraps the row form, which fills a vector passed by reference, and converts each row's views into
// strings.
std::vector<std::vector<std::string>> Rows(const std::string& text, const std::string& rowSeps,
                                           const std::string& tokenSeps) {
  std::vector<std::vector<boost::string_ref>> rows;
  SplitString(boost::string_ref(text), rowSeps, tokenSeps, rows);
  std::vector<std::vector<std::string>> out;
  for (const auto& row : rows) {
    out.push_back(Strings(row));
  }
  return out;
}

}  // namespace

TEST(SplitString, Tokens) {
  struct Case {
    std::string text, seps;
    std::vector<std::string> expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"  a  b ", " \t", {"a", "b"}, "runs and edge separators give no empty token"},
      {"", " ", {}, "empty text"},
      {"   ", " ", {}, "only separators"},
      {"a\tb c", " \t", {"a", "b", "c"}, "any character of the set separates"},
      {"abc", "", {"abc"}, "empty separator set keeps the text whole"},
      {"5.4.0-42-generic", "-", {"5.4.0", "42", "generic"}, "kernel release"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Strings(SplitString(c.text, c.seps)), c.expected) << c.why;
  }
}

TEST(SplitString, TokensAreViewsIntoTheText) {
  const std::string text = "alpha beta";
  const auto tokens = SplitString(text, " ");
  ASSERT_EQ(tokens.size(), 2u);
  // The second token's data pointer lies six bytes into the original buffer, past "alpha ", so the
  // token views the text and does not copy it.
  EXPECT_EQ(tokens[1].data(), text.data() + 6);
}

TEST(SplitString, Rows) {
  using R = std::vector<std::vector<std::string>>;
  struct Case {
    std::string text;
    R expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"p q\n\nr s\n", R{{"p", "q"}, {}, {"r", "s"}}, "an empty line inside gives an empty row"},
      {"x\n\n", R{{"x"}, {}}, "two trailing breaks leave one empty row"},
      {"x\n", R{{"x"}}, "one trailing break leaves none"},
      {"", R{}, "empty text gives no rows"},
      {"a  b", R{{"a", "b"}}, "no trailing break"},
      {"\n", R{{}}, "a lone break gives one empty row"},
  };
  // A break closes the row before it and adds no row of its own. So "x\n\n" gives "x" plus one
  // empty row, and "\n" alone gives one empty row.
  for (const auto& c : cases) {
    EXPECT_EQ(Rows(c.text, "\n", " "), c.expected) << c.why;
  }
  // A character in both sets counts as a row separator.
  EXPECT_EQ(Rows("a b", " ", " "), (R{{"a"}, {"b"}}));
}

TEST(ZipIterator, StopsAtTheShorterSequence) {
  std::vector<int> a{1, 2, 3};
  const std::vector<std::string> b{"x", "y"};
  std::vector<std::string> seen;
  // Zip yields references into both sequences, so writing through n changes a.
  for (auto&& [n, s] : Common::Container::Zip(a, b)) {
    seen.push_back(std::to_string(n) + s);
    n *= 10;  // references into the first sequence
  }
  // Only two pairs are visited because b has two elements; a's third value is never reached and
  // stays 3.
  EXPECT_EQ(seen, (std::vector<std::string>{"1x", "2y"}));
  EXPECT_EQ(a, (std::vector<int>{10, 20, 3}));
}
