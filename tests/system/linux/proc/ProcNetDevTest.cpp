/*
 * Tests the reader of the per-interface network counter table. Text reaches the parser through
 * ReadData on a file or directly through Parse. GetAllData maps each interface name to its sixteen
 * counters, receive first and then transmit. A log capture down to the fine level records what the
 * parser reports, so each case checks its error and debug lines as well as which interfaces were
 * kept.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcNetDev.h"

using System::Proc::ProcNetDev;
using TestSupport::LogCapture;
using Counters = std::vector<std::uint64_t>;

namespace {

// No trailing slash, so callers add the fixture name with its own slash.
const std::string FIXTURES = DARNU_FIXTURES_DIR "/proc";

// The table's two heading lines, put before every parsed text; the parser has to pass over them
// without logging.
const std::string HEADING =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n";

// Builds " 1 2 ... count", each number after one space; a non-empty replaceSecond swaps the second
// number, so Numbers(3, "x") gives " 1 x 3".
std::string Numbers(int count, const std::string& replaceSecond = "") {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += " " + (i == 2 && !replaceSecond.empty() ? replaceSecond : std::to_string(i));
  }
  return text;
}

// The values Numbers(16) yields; every interface kept in LineRules must hold exactly these.
Counters OneTo16() {
  Counters values;
  for (std::uint64_t i = 1; i <= 16; ++i) {
    values.push_back(i);
  }
  return values;
}

}  // namespace

TEST(ProcNetDev, ReadsTheTableOfProcessOne) {
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "/net-dev");
  ProcNetDev reader(System::getFSPrefix() + "/proc/1/net/dev");
  LogCapture capture(Common::Logging::fine);
  reader.ReadData();
  const auto& data = reader.GetAllData();
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data.at("lo"), (Counters{4335366, 44046, 0, 0, 0, 0, 0, 0, 4335366, 44046, 0, 0, 0, 0, 0, 0}));
  // A nine-digit receive byte count fills its column up to the colon and still parses.
  EXPECT_EQ(data.at("eth0"), (Counters{987654321, 712345, 0, 12, 0, 0, 0, 3456, 123456789, 456789, 0, 0, 0, 0, 0, 0}))
      << "a nine-digit counter runs into the colon";
  // Index 11 is the fourth transmit counter: eight receive counters, then bytes, packets, errs,
  // drop.
  EXPECT_EQ(data.at("docker0")[11], 5u) << "transmit drops";
  EXPECT_EQ(data.at("veth1a2b3c4")[0], 25802u) << "a name longer than its column";
  EXPECT_TRUE(capture.Entries().empty()) << "the heading lines are skipped silently";
}

TEST(ProcNetDev, LineRules) {
  struct Case {
    std::string lines;
    std::vector<std::string> names;
    std::vector<std::string> errors;
    std::vector<std::string> debugs;
    const char* why;
  };
  const std::string unexpected = " has an unexpected number of values.";
  // Numbers(16).substr(2) drops the leading " 1", so the "1" is written right after the colon.
  const Case cases[] = {
      {"  eth0:" + Numbers(16) + "\n", {"eth0"}, {}, {}, "padded name"},
      {"eth0:1" + Numbers(16).substr(2) + "\n", {"eth0"}, {}, {}, "name glued to the first counter"},
      {"\t eth0 \t:" + Numbers(16) + "\n", {"eth0"}, {}, {}, "white space around the name trimmed"},
      {"  eth0:" + Numbers(15) + "\n", {}, {}, {"Interface eth0" + unexpected}, "15 counters"},
      {"  eth0:" + Numbers(17) + "\n", {}, {}, {"Interface eth0" + unexpected}, "17 counters (a new column)"},
      {"  eth0:\n", {}, {}, {"Interface eth0" + unexpected}, "no counters"},
      {"  eth0:" + Numbers(16, "x") + "\n  eth1:" + Numbers(16) + "\n",
       {"eth1"},
       {"Failed to convert a value for interface eth0. Reason: Failed to convert value 'x' to unsigned 64-bit "
        "integer."},
       {"Interface eth0" + unexpected},
       "a bad counter drops its interface only"},
      {"  eth0:" + Numbers(16, "-2") + "\n",
       {},
       {"Failed to convert a value for interface eth0. Reason: Failed to convert negative value to unsigned 64-bit "
        "integer."},
       {"Interface eth0" + unexpected},
       "negative counter"},
      {"  eth0:" + Numbers(16) + "\n  eth0:" + Numbers(16, "99") + "\n", {"eth0"}, {}, {}, "first line wins"},
      {"vlan.10@eth0:" + Numbers(16) + "\n", {"vlan.10@eth0"}, {}, {}, "name cut at the first colon"},
      {"", {}, {}, {}, "empty file"},
  };
  // A fresh capture and reader per case, so neither logs nor interfaces carry over.
  for (const auto& c : cases) {
    LogCapture capture(Common::Logging::fine);
    ProcNetDev reader("/proc/1/net/dev");
    reader.Parse(HEADING + c.lines);
    std::vector<std::string> names;
    for (const auto& [name, values] : reader.GetAllData()) {
      names.push_back(name);
      EXPECT_EQ(values, OneTo16()) << c.why;
    }
    EXPECT_EQ(names, c.names) << c.why;
    EXPECT_EQ(capture.Texts(Common::Logging::error), c.errors) << c.why;
    EXPECT_EQ(capture.Texts(Common::Logging::debug), c.debugs) << c.why;
    // The total equals errors plus debugs, so nothing is logged at any other level.
    EXPECT_EQ(capture.Entries().size(), c.errors.size() + c.debugs.size()) << c.why;
  }
}

TEST(ProcNetDev, UnreadableFileGivesNoInterfacesAndNoError) {
  TestSupport::TempDir dir;
  // Capturing from info up shows that neither unreadable path logs at those levels.
  LogCapture capture(Common::Logging::info);
  ProcNetDev missing(dir.str() + "/proc/1/net/dev");
  EXPECT_NO_THROW(missing.ReadData());
  EXPECT_TRUE(missing.GetAllData().empty());
  std::filesystem::create_directories(dir.path() / "dir");
  ProcNetDev directory((dir.path() / "dir").string());
  EXPECT_NO_THROW(directory.ReadData());
  EXPECT_TRUE(directory.GetAllData().empty());
  EXPECT_TRUE(capture.Entries().empty());
}

// A second ReadData keeps eth0's first counters (2, not 77) and only adds eth1.
TEST(ProcNetDev, ASecondReadOnlyAddsNewInterfaces) {
  TestSupport::TempDir dir;
  const auto file = dir.Write("dev", HEADING + "  eth0:" + Numbers(16) + "\n");
  ProcNetDev reader(file.string());
  reader.ReadData();
  dir.Write("dev", HEADING + "  eth0:" + Numbers(16, "77") + "\n  eth1:" + Numbers(16) + "\n");
  reader.ReadData();
  EXPECT_EQ(reader.GetAllData().at("eth0"), OneTo16());
  EXPECT_EQ(reader.GetAllData().count("eth1"), 1u);
}
