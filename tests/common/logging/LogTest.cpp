// Statements, threshold handling and the collection of warning and error
// texts, observed through the capture sink.

#include <cstdint>
#include <iomanip>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/Log.h"
#include "support/LogCapture.h"
#include "support/ProcessState.h"

using Common::Logging::Log;
using Common::Logging::LoggingSubsystemType;
using Common::Logging::SeverityLevels;
using TestSupport::LogCapture;
using namespace Common::Logging;

namespace {

std::vector<std::string> Errors() {
  const auto errors = Log::Get().GetErrors();
  return {errors.begin(), errors.end()};
}

// Each case starts with nothing collected and leaves the logger as it found
// it.
class LogCollection : public testing::Test {
 protected:
  TestSupport::ScopedLogState m_state;
};
class LogStatement : public LogCollection {};

}  // namespace

TEST_F(LogCollection, DistinctWarningAndErrorTextsAreKeptOnceInByteOrder) {
  LogCapture capture(info);
  Log& log = Log::Get();
  for (int i = 0; i < 3; ++i) {
    log(warning) << "disk "
                 << "full";
  }
  log(error) << "b error";
  log(error) << "B error";
  log(error) << "a";
  log(fatal) << "fatal text";
  log(info) << "info text";

  // Upper case sorts before lower case: byte order, not a locale's order.
  EXPECT_EQ(Errors(), (std::vector<std::string>{"B error", "a", "b error", "disk full"}));
  // Every occurrence is still written.
  EXPECT_EQ(capture.Count(warning, "disk full"), 3u);
  EXPECT_TRUE(capture.Contains(fatal, "fatal text"));

  log.ClearErrors();
  EXPECT_TRUE(log.GetErrors().empty());
}

TEST_F(LogCollection, ThresholdAboveWarningHidesWarningsAndFatalIsNeverCollected) {
  LogCapture capture(error);
  Log& log = Log::Get();
  log(warning) << "a warning";
  log(fatal) << "a fatal";
  log(error) << "an error";

  EXPECT_EQ(Errors(), (std::vector<std::string>{"an error"}));
  EXPECT_EQ(capture.Entries(), (std::vector<LogCapture::Entry>{{fatal, "a fatal"}, {error, "an error"}}));
}

TEST_F(LogCollection, EmptyTextIsIgnoredEvenAtError) {
  LogCapture capture(fine);
  Log& log = Log::Get();
  log(error) << "";
  { auto statement = log(error); }  // inserts nothing
  log.LogMsg(error, "");

  EXPECT_TRUE(capture.Entries().empty());
  EXPECT_TRUE(log.GetErrors().empty());
}

TEST_F(LogCollection, TakeErrorsReturnsTheTextsAndClearsThem) {
  LogCapture capture(info);
  Log& log = Log::Get();
  log(error) << "one";
  log(warning) << "two";
  EXPECT_EQ(log.TakeErrors().texts, (std::set<std::string>{"one", "two"}));
  EXPECT_TRUE(log.GetErrors().empty());
  log(error) << "three";
  EXPECT_EQ(log.TakeErrors().texts, (std::set<std::string>{"three"}));
}

// The collection keeps the newest texts by their last arrival and counts
// each other distinct text once, also when it comes back after it was
// pushed out.
TEST(ErrorCollection, KeepsTheNewestDistinctTextsAndCountsTheRest) {
  using Texts = std::set<std::string>;
  struct Case {
    std::vector<std::string> added;
    Texts kept;
    std::uint64_t leftOut;
    const char* why;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}, 0, "up to the bound nothing is left out"},
      {{"c", "b", "a", "d"}, {"a", "b", "d"}, 1, "the oldest arrival goes, whatever its byte order"},
      {{"a", "b", "c", "a", "d"}, {"a", "c", "d"}, 1, "a repeated text counts as new again"},
      {{"a", "b", "c", "d", "a"}, {"a", "c", "d"}, 1, "a text back after it was pushed out is reported, not counted"},
      {{"a", "b", "c", "d", "e", "f", "d", "g"}, {"d", "f", "g"}, 4, "each distinct text is counted once"},
      {{"a", "a", "a", "a"}, {"a"}, 0, "duplicates are one text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ErrorCollection collection(3);
    for (const auto& text : c.added) {
      collection.Add(text);
    }
    EXPECT_EQ(collection.Texts(), c.kept);
    EXPECT_EQ(collection.LeftOut(), c.leftOut);
    const auto taken = collection.Take();
    EXPECT_EQ(taken.texts, c.kept);
    EXPECT_EQ(taken.leftOut, c.leftOut);
    EXPECT_EQ(collection.Size(), 0u);
    EXPECT_EQ(collection.LeftOut(), 0u) << "a take starts the next count";
  }
}

// Ten thousand distinct warnings between two heartbeats: the logger holds the
// newest hundred, and the count of the rest, not all of them.
TEST_F(LogCollection, ManyDistinctTextsKeepTheNewestHundredAndACount) {
  LogCapture capture(warning);
  Log& log = Log::Get();
  for (int i = 0; i < 10000; ++i) {
    log(warning) << "mount " << std::setw(5) << std::setfill('0') << i << " cannot be read";
  }
  log(error) << "mount 09950 cannot be read";  // already among the newest
  const auto taken = log.TakeErrors();
  ASSERT_EQ(taken.texts.size(), MAX_COLLECTED_ERROR_TEXTS);
  EXPECT_EQ(*taken.texts.begin(), "mount 09900 cannot be read");
  EXPECT_EQ(*taken.texts.rbegin(), "mount 09999 cannot be read");
  EXPECT_EQ(taken.leftOut, 9900u);
  EXPECT_TRUE(log.GetErrors().empty());
  EXPECT_EQ(log.TakeErrors().leftOut, 0u);
}

TEST_F(LogCollection, WithoutAnySinkNothingIsWrittenButTextsAreCollected) {
  Log& log = Log::Get();
  log.EchoToSTDOUT(true);
  // EventLog and SuppressLog open nothing, so the logger stays silent.
  log.Initialize({LoggingSubsystemType::SuppressLog, LoggingSubsystemType::EventLog}, fine);
  EXPECT_TRUE(log.m_logType.empty());

  testing::internal::CaptureStdout();
  log(error) << "not echoed";
  log(info) << "neither";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Errors(), (std::vector<std::string>{"not echoed"}));
}

TEST_F(LogStatement, StringToSeverityAcceptsAnyCaseOfTheSixNames) {
  struct Row {
    const char* name;
    SeverityLevels expected;
  };
  const Row rows[] = {
      {"fine", fine},        // lowest level
      {"Debug", debug},      // capitalised
      {"info", info},        // as written in the configuration
      {"WARNING", warning},  // all upper case
      {"eRRoR", error},      // mixed case
      {"fatal", fatal},      // highest level
  };
  const Log& log = Log::Get();
  for (const auto& row : rows) {
    EXPECT_EQ(log.StringToSeverity(row.name), row.expected) << row.name;
  }
}

TEST_F(LogStatement, StringToSeverityRejectsOtherNamesWithTheNameAsGiven) {
  const char* rows[] = {
      " info",     // leading blank is not trimmed
      "info ",     // trailing blank is not trimmed
      "Warn",      // abbreviation
      "",          // empty
      "critical",  // syslog's name, not ours
  };
  Log& log = Log::Get();
  log.SetSeverityLevel(warning);
  for (const std::string name : rows) {
    try {
      log.StringToSeverity(name);
      ADD_FAILURE() << "accepted '" << name << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), name + " is not a valid severity level");
    }
  }
  EXPECT_EQ(log.GetSeverityLevel(), warning);  // the threshold is the caller's business
}

TEST_F(LogStatement, BelowThresholdProducesNothing) {
  LogCapture capture(info);
  Log& log = Log::Get();
  log(debug) << std::string(4096, 'x') << 42 << 3.5;
  log(fine) << "fine";
  log(debug).stream() << "through the stream " << 7;
  EXPECT_TRUE(capture.Entries().empty());
}

TEST_F(LogStatement, ThresholdIsReadAtStartAndAtEnd) {
  LogCapture capture(info);
  Log& log = Log::Get();
  {
    auto statement = log(debug);
    statement << "started below";
    log.SetSeverityLevel(fine);  // lowered before the end: still nothing
  }
  log.SetSeverityLevel(info);
  {
    auto statement = log(warning);
    statement << "started above";
    log.SetSeverityLevel(error);  // raised before the end: dropped
  }
  EXPECT_TRUE(capture.Entries().empty());
  EXPECT_TRUE(log.GetErrors().empty());  // a dropped warning is not collected either
}

TEST_F(LogStatement, DefaultFormattingAndManipulatorsApplyToOneStatementOnly) {
  LogCapture capture(fine);
  Log& log = Log::Get();
  log(info) << 1234567.891 << ' ' << true << ' ' << false << ' ' << -17 << ' ' << 2.5f;
  log(info) << std::hex << 255 << ' ' << std::setw(5) << std::setfill('0') << 7;
  log(info) << 255 << ' ' << 7;  // the next statement starts from the defaults again
  log(info) << "first\nsecond";  // one message, the break stays inside
  log(info).stream() << "via stream " << 1.0 / 3;

  EXPECT_EQ(capture.AllTexts(), (std::vector<std::string>{"1.23457e+06 1 0 -17 2.5", "ff 00007", "255 7",
                                                          "first\nsecond", "via stream 0.333333"}));
}

TEST_F(LogStatement, EachSeverityReachesTheCaptureAtThresholdFine) {
  LogCapture capture(fine);
  Log& log = Log::Get();
  log(fine) << "f";
  log(debug) << "d";
  log(info) << "i";
  log(warning) << "w";
  log(error) << "e";
  log(fatal) << "x";
  EXPECT_EQ(capture.Entries(),
            (std::vector<LogCapture::Entry>{
                {fine, "f"}, {debug, "d"}, {info, "i"}, {warning, "w"}, {error, "e"}, {fatal, "x"}}));
}
