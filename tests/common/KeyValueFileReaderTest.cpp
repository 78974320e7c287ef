/*
 * Tests the key/value line reader on parsed text and on real files. Parse feeds a string straight
 * to ParseText and returns the table, so the line rules are checked without touching disk. The
 * warning test captures the log to pin the exact texts for bad lines and duplicates. The file test
 * uses a temporary directory to cover ReadFile, lookups, ToString and the errors for an absent
 * key, a missing path and a directory.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/KeyValueFileReader.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using Common::KeyValueFileReader;
using Common::Logging::warning;
using TestSupport::LogCapture;

namespace {
using Map = std::map<std::string, std::string>;

Map Parse(const std::string& text, const std::string& delimiter) {
  // The path is only a label that appears in messages; the text itself comes from ParseText.
  KeyValueFileReader reader("/test/file", delimiter);
  reader.ParseText(text);
  return reader.GetValues();
}
}  // namespace

TEST(KeyValueFileReader, LineRules) {
  struct Case {
    std::string text, delimiter;
    Map expected;
    const char* why;
  };
  // Each case runs on a fresh reader, so keys never carry over between cases. An empty expected
  // map means the line was dropped. For example, "P=a\=b" splits at both = signs into three
  // tokens, and only a line that splits into exactly two tokens is kept. In the vmstat case the
  // delimiter is a single blank.
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\n", "=", {{"NAME", "Debian GNU/Linux"}}, "quotes dropped"},
      {"MemTotal:     512 kB\n", ":", {{"MemTotal", "512 kB"}}, "value trimmed, inner blank kept"},
      {"KEY=\n=value\n", "=", {{"KEY", ""}, {"", "value"}}, "empty value and empty key"},
      {"A=\"B=C\"\n", "=", {{"A", "B=C"}}, "a quoted delimiter is text"},
      {"KEY=it's fine\n", "=", {{"KEY", "its fine"}}, "single quote opens a quotation to the end"},
      {"K=\"x'=y\n", "=", {}, "a single quote closes a double-quote quotation, so = splits again"},
      {"P=a\\=b\n", "=", {}, "no escape character: three tokens"},
      {"A=1\r\nB=2\r\n", "=", {{"A", "1"}, {"B", "2"}}, "Windows line ends trimmed"},
      {"A=1\n   \n\nB=2", "=", {{"A", "1"}, {"B", "2"}}, "blank lines skipped, last line without break"},
      {"X=\"  padded  \"\n", "=", {{"X", "padded"}}, "trim happens after the quotes go"},
      {"pgfault 123\n", " ", {{"pgfault", "123"}}, "vmstat layout"},
  };
  for (const auto& c : cases) {
    // The reason string labels the failing case, because the loop gives every case the same line.
    EXPECT_EQ(Parse(c.text, c.delimiter), c.expected) << c.why;
  }
}

TEST(KeyValueFileReader, WarningsForBadLinesAndDuplicates) {
  LogCapture capture;
  KeyValueFileReader reader("/etc/x", "=");
  // Traced: "A=B=C" gives three tokens and is warned about and dropped. The second K is a
  // duplicate, so K keeps 1. A tab-only line is warned about, unlike the space-only blank lines in
  // the table above. The unclosed quote in Q runs to the end of the line, which keeps its = as
  // text.
  reader.ParseText("A=B=C\nK=1\nK=2\n\t\nQ=\"open=rest\n");
  EXPECT_EQ(reader.GetValues(), (Map{{"K", "1"}, {"Q", "open=rest"}}));
  EXPECT_EQ(capture.Texts(warning),
            (std::vector<std::string>{"Unexpected number of tokens in line \"A=B=C\" in file \"/etc/x\"",
                                      "Encountered duplicate value for \"K\" in file \"/etc/x\"",
                                      "Unexpected number of tokens in line \"\t\" in file \"/etc/x\""}));
}

TEST(KeyValueFileReader, ReadsFilesAndReportsErrors) {
  TestSupport::TempDir dir;
  const auto path = dir.Write("os-release", "ID=debian\nVERSION_ID=\"12\"\n").string();
  KeyValueFileReader reader(path, "=");
  reader.ReadFile();
  EXPECT_EQ(reader.GetValue("VERSION_ID"), "12");
  EXPECT_TRUE(reader.ContainsKey("ID"));
  // ToString writes one key=value line per entry, with the quotes already removed (VERSION_ID="12"
  // comes back as 12).
  EXPECT_EQ(reader.ToString(), "ID=debian\nVERSION_ID=12\n");
  try {
    reader.GetValue("NAME");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The error quotes the key but not the path.
    EXPECT_EQ(std::string(e.what()), "Key \"NAME\" was not found in file " + path);
  }

  // A second read after the file lost a key drops that key.
  dir.Write("os-release", "ID=debian\n");
  // ReadFile replaces the whole table rather than merging into it.
  reader.ReadFile();
  EXPECT_FALSE(reader.ContainsKey("VERSION_ID"));

  KeyValueFileReader missing((dir.path() / "none").string(), "=");
  try {
    missing.ReadFile();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open file " + (dir.path() / "none").string());
  }
  // A directory in the file's place cannot be read either, and leaves the table empty.
  KeyValueFileReader directory(dir.str(), "=");
  // A directory opens under the same path, but reading it fails, so ReadFile throws here as well.
  EXPECT_THROW(directory.ReadFile(), std::runtime_error);
  EXPECT_TRUE(directory.GetValues().empty());
}
