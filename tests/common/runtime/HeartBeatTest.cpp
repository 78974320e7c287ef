// The heartbeat record: the operating-system name under the file-system
// prefix, the JSON it writes, and the limits on what it carries.

#include <gtest/gtest.h>

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/HeartBeatBase.h"
#include "common/runtime/HeartbeatGolden.h"
#include "common/utils/JsonText.h"
#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/HeartBeat.h"

namespace {

using Common::Logging::warning;
using nlohmann::json;
using RuntimeTest::ExpectGolden;
using RuntimeTest::HEARTBEAT_FIXTURES_DIR;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// Serialize appends to the array it is given, so a record that writes exactly one message leaves
// one element. at(0) throws instead of reading past an empty array when the count check above has
// already failed.
json SerializeOne(const Common::HeartBeatBase& record) {
  json messages = json::array();
  record.Serialize(messages);
  EXPECT_EQ(messages.size(), 1u);
  return messages.at(0);
}

// Each row builds a configured record under its fixture's file-system prefix. It passes false for
// fromTopic, so the golden file's "guid" is erased before the comparison, because the record's own
// output has none.
TEST(HeartBeat, MatchesGoldenFilesOverOperatingSystemLayouts) {
  for (const auto& row : RuntimeTest::OS_ROWS) {
    SCOPED_TRACE(row.name + ": " + row.why);
    auto record = RuntimeTest::ConfiguredRecord(HEARTBEAT_FIXTURES_DIR + row.name);
    ExpectGolden(row.name, SerializeOne(*record), false);
  }
}

TEST(HeartBeat, FreshRecordMatchesGoldenFile) {
  // Never initialized or updated: normal, 30 s, "Unknown" system and version.
  System::HeartBeat record;
  // Run with DARNU_UPDATE_GOLDEN set, this rewrites fresh.json instead of comparing.
  ExpectGolden("fresh", SerializeOne(record), false);
}

TEST(HeartBeat, UnusableOsReleaseIsAWarningNotAFailure) {
  struct Case {
    std::string osRelease;      // empty: a directory in the file's place
    std::string redhatRelease;  // "<dir>": a directory in the file's place; empty: absent
    std::string expectedOs;
    std::string why;
  };
  // From the case rows: a missing PRETTY_NAME and an unreadable os-release both fall through to
  // the whole redhat-release text, final line break included. When that file is unreadable too,
  // the name is "Unknown".
  const Case cases[] = {
      {"NAME=Alpine\n", "Rocky Linux release 9.3 (Blue Onyx)\n", "Rocky Linux release 9.3 (Blue Onyx)\n",
       "missing PRETTY_NAME: redhat-release is used"},
      {"", "Rocky Linux release 9.3 (Blue Onyx)\n", "Rocky Linux release 9.3 (Blue Onyx)\n",
       "os-release that cannot be read: redhat-release is used"},
      {"NAME=Alpine\n", "<dir>", "Unknown", "redhat-release that cannot be read either: Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir root;
    // A directory where the file should be makes the read fail while the path still exists. This
    // is a different case from a file that is absent.
    if (c.osRelease.empty()) {
      std::filesystem::create_directories(root.path() / "etc/os-release");
    } else {
      root.Write("etc/os-release", c.osRelease);
    }
    if (c.redhatRelease == "<dir>") {
      std::filesystem::create_directories(root.path() / "etc/redhat-release");
    } else if (!c.redhatRelease.empty()) {
      root.Write("etc/redhat-release", c.redhatRelease);
    }
    // The prefix points every /etc read at this temporary root, so the host's own release files
    // never affect the result.
    ScopedEnv prefix("XKT_FS_PREFIX", root.str());
    LogCapture capture;
    System::HeartBeat record;
    ASSERT_NO_THROW(record.Initialize());
    EXPECT_EQ(record.GetOSName(), c.expectedOs);
    const auto warnings = capture.Texts(warning);
    // The first warning must name the failing path under the prefix. Comparing rfind(..., 0) with
    // 0 is a starts-with check, so whatever follows the prefix and "/etc/" may vary.
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front().rfind("Unable to read the operating system name from " + root.str() + "/etc/", 0), 0u)
        << warnings.front();
  }
}

TEST(HeartBeat, HostNameFromEnvironmentOrUname) {
  TempDir root;
  ScopedEnv prefix("XKT_FS_PREFIX", root.str());
  {
    // An empty XKT_HOSTNAME is written as the host name as it is, not treated as unset.
    ScopedEnv host("XKT_HOSTNAME", "");
    System::HeartBeat record;
    record.Initialize();
    EXPECT_EQ(SerializeOne(record)["hostname"], "") << "set but empty still wins over uname";
  }
  // With nullopt the name comes from uname instead; the test only requires it to be non-empty.
  ScopedEnv host("XKT_HOSTNAME", std::nullopt);
  System::HeartBeat record;
  record.Initialize();
  EXPECT_FALSE(SerializeOne(record)["hostname"].get<std::string>().empty());
}

TEST(HeartBeat, ErrorTextsAreCutAt255Characters) {
  System::HeartBeat record;
  // The text is 300 characters, 255 'a' then 45 'b'. The cut keeps the 255 'a' and none of the
  // 'b'.
  const std::string longText = std::string(255, 'a') + std::string(45, 'b');
  record.AddErrorMessage(longText);
  record.AddErrorMessage(std::string(255, 'c'));
  record.AddErrorMessage("short");
  const auto errors = SerializeOne(record)["errors"];
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], std::string(255, 'a'));
  EXPECT_EQ(errors[1], std::string(255, 'c')) << "exactly 255 stays whole";
  EXPECT_EQ(errors[2], "short");
  record.ClearErrorMessages();
  EXPECT_EQ(SerializeOne(record)["errors"], json::array());
}

// Warning and error texts carry bytes from outside (plug-in output, node
// contents, property values); neither those nor the 255-byte cut may keep a
// heartbeat from being written.
TEST(HeartBeat, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  // These are the UTF-8 encodings of U+FFFD, the euro sign (3 bytes) and a 4-byte emoji. In the
  // cut cases, 253 + 4 = 257 bytes crosses 255, so the emoji is dropped whole. 252 + 3 = 255 ends
  // exactly at the cut, so the euro stays.
  const std::string replacement = "\xEF\xBF\xBD";
  const std::string euro = "\xE2\x82\xAC";
  const std::string grinning = "\xF0\x9F\x98\x80";
  struct Case {
    std::string text;
    std::string expected;
    const char* why;
  };
  const Case cases[] = {
      {"Error parsing JSON. JSON: {}\xFF", "Error parsing JSON. JSON: {}" + replacement, "a trailing 0xFF"},
      {"lone \x80 byte", "lone " + replacement + " byte", "a continuation byte without a first byte"},
      {"cut short \xE2\x82", "cut short " + replacement, "a character its source cut short"},
      {std::string(253, 'a') + grinning + "tail", std::string(253, 'a'),
       "a 4-byte character across the 255 cut is left out whole"},
      {std::string(254, 'a') + euro, std::string(254, 'a'), "a 3-byte character across the cut"},
      {std::string(252, 'a') + euro + "z", std::string(252, 'a') + euro, "a character that ends at the cut stays"},
      {std::string(254, 'a') + "\xFF\xFE", std::string(254, 'a') + replacement, "bad bytes at the cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    System::HeartBeat record;
    // Both bytes are rejected, so the name is written with two replacement characters, as the
    // check on "os" below expects.
    record.SetOSName("os \xC0\xAF");  // an overlong form is not UTF-8 either
    record.AddErrorMessage(c.text);
    json messages = json::array();
    record.Serialize(messages);
    std::string written;
    // Writing must succeed whatever the record holds, since a throw here would lose the whole
    // heartbeat.
    ASSERT_NO_THROW(written = Common::Utils::DumpJson(messages));
    json back;
    ASSERT_NO_THROW(back = json::parse(written)) << "the written text is valid UTF-8";
    EXPECT_EQ(back[0]["errors"], json::array({c.expected}));
    EXPECT_EQ(back[0]["os"], "os " + replacement + replacement);
  }
}

// A heartbeat carries at most a hundred texts and then one more that says
// how many were left out, whether the logger or the record left them out.
TEST(HeartBeat, CarriesAHundredTextsAndTheCountOfTheRest) {
  System::HeartBeat record;
  // Worked example: 150 texts are added and 7 more are reported as left out. The first 100 are
  // kept, and the last entry counts 50 + 7 = 57.
  for (int i = 0; i < 150; ++i) {
    record.AddErrorMessage("text " + std::to_string(1000 + i));
  }
  record.AddLeftOutErrors(7);
  auto errors = SerializeOne(record)["errors"];
  ASSERT_EQ(errors.size(), 101u);
  EXPECT_EQ(errors[0], "text 1000");
  EXPECT_EQ(errors[99], "text 1099") << "the texts handed over first stay";
  EXPECT_EQ(errors[100], "Warning and error texts left out of this heartbeat: 57");

  // Clearing drops both the texts and the left-out count, so a later heartbeat carries no stale
  // count line.
  record.ClearErrorMessages();
  record.AddErrorMessage("only one");
  EXPECT_EQ(SerializeOne(record)["errors"], json::array({"only one"})) << "the count starts again";
}

// What the driver does at each heartbeat: the logger's texts move into the
// record, and the state follows them.
TEST(HeartBeat, CollectsTheLoggedTextsAndSetsTheState) {
  LogCapture capture(warning);
  auto& log = Common::Logging::Log::Get();
  // This empties any errors left in the process-wide logger by earlier tests, so the first
  // collection finds none.
  log.ClearErrors();
  System::HeartBeat record;
  record.CollectLoggedErrors();
  EXPECT_EQ(SerializeOne(record)["state"], "normal");
  EXPECT_EQ(SerializeOne(record)["errors"], json::array());

  // The duplicate warning is collected once and the texts come out sorted, so "a error" precedes
  // "b warning". A single error among them makes the state "error".
  log(warning) << "b warning";
  log(Common::Logging::error) << "a error";
  log(warning) << "b warning";
  record.CollectLoggedErrors();
  EXPECT_EQ(SerializeOne(record)["state"], "error");
  EXPECT_EQ(SerializeOne(record)["errors"], json::array({"a error", "b warning"})) << "sorted, once each";
  EXPECT_TRUE(log.GetErrors().empty()) << "taken from the logger";
}

TEST(HeartBeat, StateTexts) {
  System::HeartBeat record;
  EXPECT_EQ(SerializeOne(record)["state"], "normal");
  record.SetStatus(Common::HeartbeatStatus::Error);
  EXPECT_EQ(SerializeOne(record)["state"], "error");
  record.SetStatus(Common::HeartbeatStatus::Stopped);
  EXPECT_EQ(SerializeOne(record)["state"], "stopped");
}

TEST(HeartBeat, TimesAreWholeSecondsUtc) {
  using boost::posix_time::time_from_string;
  // With the clock overridden, both the record's start time and the serialization time come from
  // this controllable clock.
  TestSupport::ClockOverride clock(time_from_string("2024-01-05 10:15:00.654321"));
  System::HeartBeat record;
  // Worked example: 10:15:00.654321 plus 90.9 s gives 10:16:31.554321. Fractions are dropped
  // rather than rounded, so the timestamp reads 10:16:31 and the start time reads 10:15:00.
  clock.Advance(boost::posix_time::milliseconds(90900));
  const auto message = SerializeOne(record);
  EXPECT_EQ(message["start_time"], "2024-01-05 10:15:00 UTC");
  EXPECT_EQ(message["timestamp"], "2024-01-05 10:16:31 UTC");
}

}  // namespace
