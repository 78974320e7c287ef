// The log files: line format, echo, initialisation failures, rotation by
// size and at midnight, numbering across restarts and the message cache's
// channel.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/sources/channel_logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>

#include "common/logging/Log.h"
#include "common/logging/LogFileSettings.h"
#include "support/ClockOverride.h"
#include "support/ProcessState.h"
#include "support/TempDir.h"

using namespace Common::Logging;
using boost::gregorian::date;
using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using TestSupport::ReadFile;
namespace fs = std::filesystem;

namespace {

// Drives the logger's file sink with an overridden clock and a temporary log directory, then reads
// back the files it leaves there. The fixture sets up saved logger state, the clock override and
// the directory before each case, points the logger at that directory in SetUp and resets it in
// TearDown. LogFiles and Counter recognise sink file names by this pattern: a date, then a counter
// of at least three digits. LogFiles orders the files by that counter as a number, so 999 sorts
// before 1000. Cases open the sink with Open, write through the logger's statement operator and
// compare whole file texts.
const std::regex LOG_FILE_NAME(R"(\d{4}_\d{2}_\d{2}_(\d{3,})\.log)");

// Log files of the directory ordered by their counter.
std::vector<fs::path> LogFiles(const fs::path& dir) {
  // Pairs of counter and path: sorting the pairs orders them by the counter first, as a number,
  // because directory iteration order is unspecified.
  std::vector<std::pair<unsigned long, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::smatch m;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, m, LOG_FILE_NAME)) {
      // A name counts only if it matches the whole pattern, so a non-digit counter or another
      // extension is skipped.
      found.emplace_back(std::stoul(m[1]), entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  for (auto& f : found) {
    files.push_back(f.second);
  }
  return files;
}

// Returns the digit group as text with its leading zeros, so tests compare against "001" and not
// 1. A name that does not match gives an empty string.
std::string Counter(const fs::path& file) {
  std::smatch m;
  const std::string name = file.filename().string();
  return std::regex_match(name, m, LOG_FILE_NAME) ? m[1].str() : "";
}

class LogFileSink : public testing::Test {
 protected:
  // First, so that the logger is put back after everything below is gone.
  TestSupport::ScopedLogState m_state;
  // 13:45:07.654321 UTC on 5 January 2024; local time equals UTC.
  TestSupport::ClockOverride m_clock{
      ptime(date(2024, 1, 5), hours(13) + minutes(45) + seconds(7) + microseconds(654321))};
  TestSupport::TempDir m_dir;
  // A reference to the process-wide logger: without the reset and m_state, threshold, echo and
  // open sinks would carry over into the next case.
  Log& m_log = Log::Get();

  // The trailing slash matters because the file-name pattern is appended directly to the directory
  // text, as the settings case below shows.
  void SetUp() override { m_log.SetLogDirectory(m_dir.str() + "/"); }
  void TearDown() override { m_log.Reset(); }

  // Opens only the file sink. The default threshold info drops fine and debug statements.
  void Open(SeverityLevels threshold = info) { m_log.Initialize({LoggingSubsystemType::File}, threshold); }

  // Expects exactly one log file. With none, it records a failure and returns an empty string, so
  // the caller's comparison fails too instead of front() being called on an empty vector.
  std::string OnlyFileText() {
    const auto files = LogFiles(m_dir.path());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? "" : ReadFile(files.front());
  }
};

}  // namespace

TEST_F(LogFileSink, WritesExactLinesAtOnce) {
  Open();
  // The stamp keeps whole seconds only: the override's 13:45:07.654321 is written as 13:45:07.
  m_log(info) << "hello " << 42;
  // Below the info threshold, so no line appears.
  m_log(debug) << "hidden";
  // The embedded break stays inside one record; the sink adds only the closing line end.
  m_log(warning) << "two\nlines";
  m_log(error) << "already ends\n";  // no second line end
  // Read before any flush or reset: every record reaches the file at once.
  EXPECT_EQ(OnlyFileText(),
            "[2024-Jan-05 13:45:07] Info: hello 42\n"
            "[2024-Jan-05 13:45:07] Warning: two\nlines\n"
            "[2024-Jan-05 13:45:07] Error: already ends\n");

  // From here on, fine and debug statements pass the threshold.
  m_log.SetSeverityLevel(fine);
  m_clock.Set(ptime(date(2023, 9, 1), seconds(9)));  // back in time: no rotation
  m_log(fine) << "f";
  m_log(debug) << "d";
  m_log(fatal) << "x";
  // The earlier lines are still at the front of the file, so this only checks that the three new
  // lines are present and in order.
  const std::string text = OnlyFileText();
  EXPECT_NE(text.find("[2023-Sep-01 00:00:09] Fine: f\n"
                      "[2023-Sep-01 00:00:09] Debug: d\n"
                      "[2023-Sep-01 00:00:09] Fatal: x\n"),
            std::string::npos)
      << text;
}

TEST_F(LogFileSink, EchoWritesTheSameLineToStandardOutput) {
  Open(fine);
  // Capture starts here, but echo is switched on only after the first statement, so that line
  // reaches the file alone.
  testing::internal::CaptureStdout();
  m_log(info) << "not echoed yet";
  m_log.EchoToSTDOUT(true);
  m_log(info) << "echoed";
  m_log(fine) << "fine too";
  m_log(error) << "";  // empty: no line, no echo
  m_log.SetSeverityLevel(info);
  // debug is below the restored info threshold, so it reaches neither the file nor standard
  // output.
  m_log(debug) << "below";
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[2024-Jan-05 13:45:07] Info: echoed\n"
            "[2024-Jan-05 13:45:07] Fine: fine too\n");
  EXPECT_EQ(OnlyFileText(),
            "[2024-Jan-05 13:45:07] Info: not echoed yet\n"
            "[2024-Jan-05 13:45:07] Info: echoed\n"
            "[2024-Jan-05 13:45:07] Fine: fine too\n");
}

// Standard output piped into a program that has ended (as `-e | head`): the
// write fails with EPIPE, since the agent ignores the broken-pipe signal;
// the echo stops with one line in the log file and logging goes on there.
TEST_F(LogFileSink, EchoStopsOnceStandardOutputIsClosed) {
  // SIGPIPE is ignored for this case and the old disposition kept. A write to the broken pipe then
  // returns EPIPE instead of ending the test process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  // Flushes buffered output before the descriptor swap, so nothing written earlier lands in the
  // pipe.
  std::cout.flush();
  // Keeps the real standard output so it can be put back at the end.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Descriptor 1 now refers to the pipe's write end. Once both original ends are closed there is
  // no reader left, so the next write fails.
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  ::close(fds[0]);  // the reader is gone
  ::close(fds[1]);

  Open();
  m_log.EchoToSTDOUT(true);
  m_log(info) << "first";
  // Read between the two statements: the failed echo of "first" must already have switched echo
  // off.
  const bool echoAfterFirst = m_log.GetEchoToSTDOUT();
  m_log(info) << "second";

  // The failed write leaves std::cout in an error state; clearing it keeps later output of the
  // test process working.
  std::cout.clear();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::sigaction(SIGPIPE, &previous, nullptr);

  EXPECT_FALSE(echoAfterFirst);
  EXPECT_EQ(OnlyFileText(),
            "[2024-Jan-05 13:45:07] Info: first\n"
            "[2024-Jan-05 13:45:07] Warning: Standard output cannot be written to any more. Log lines are no "
            "longer echoed to it.\n"
            "[2024-Jan-05 13:45:07] Info: second\n");
  EXPECT_EQ(m_log.GetErrors(), std::set<std::string>{ECHO_STOPPED_TEXT}) << "the next heartbeat reports it";
}

TEST_F(LogFileSink, InitializeFailures) {
  struct Row {
    const char* why;
    std::string directory;
    std::vector<LoggingSubsystemType> kinds;
    std::string message;
  };
  // This directory is never created, and the final check shows that Initialize does not create it
  // either.
  const std::string missing = m_dir.str() + "/missing/";
  const Row rows[] = {
      {"log directory is never created",
       missing,
       {LoggingSubsystemType::File},
       "The specified directory '" + missing + "' does not exist."},
      {"empty directory text", "", {LoggingSubsystemType::File}, "The directory value is empty."},
      {"standard output is not a sink kind", m_dir.str() + "/", {LoggingSubsystemType::StandardOut}, "Not Supported"},
      {"unknown kind", m_dir.str() + "/", {LoggingSubsystemType::Unknown}, "Unknown logging subsystem."},
  };
  // Each row sets its own directory, so one row's outcome does not depend on an earlier row. After
  // every failure, no sink kind may be recorded.
  for (const auto& row : rows) {
    m_log.SetLogDirectory(row.directory);
    try {
      m_log.Initialize(row.kinds, warning);
      ADD_FAILURE() << row.why << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), row.message) << row.why;
    }
    EXPECT_TRUE(m_log.m_logType.empty()) << row.why;
  }
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LogFileSink, SinksOpenedBeforeAFailingKindStayAndTheThresholdIsSet) {
  // File is handled before StandardOut throws, so the exception leaves the file sink open and the
  // warning threshold already applied.
  EXPECT_THROW(m_log.Initialize({LoggingSubsystemType::File, LoggingSubsystemType::StandardOut}, warning),
               std::runtime_error);
  EXPECT_EQ(m_log.m_logType, std::vector<LoggingSubsystemType>{LoggingSubsystemType::File});
  EXPECT_EQ(m_log.GetSeverityLevel(), warning);
  m_log(info) << "below";
  m_log(warning) << "still written";
  EXPECT_EQ(OnlyFileText(), "[2024-Jan-05 13:45:07] Warning: still written\n");
}

TEST_F(LogFileSink, RotatesAtFiveMebibytesToTheNextNumber) {
  Open();
  // Each line is a 29-character prefix, 1000 payload characters and a line end, 1030 bytes in all.
  // 5090 whole lines make 5,242,700 bytes, which fits under 5,242,880, leaving 910 lines for file
  // 001.
  const std::string payload(1000, 'x');
  const int lines = 6000;  // about 6.1 MB in all
  for (int i = 0; i < lines; ++i) {
    m_log(info) << payload;
  }
  const auto files = LogFiles(m_dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Counter(files[0]), "000");
  EXPECT_EQ(Counter(files[1]), "001");
  const auto firstSize = fs::file_size(files[0]);
  EXPECT_LE(firstSize, LOG_ROTATION_SIZE);
  EXPECT_GT(firstSize, LOG_ROTATION_SIZE - 2 * 1024);  // filled up to the limit, not rotated early

  const std::string all = ReadFile(files[0]) + ReadFile(files[1]);
  const std::string line = "[2024-Jan-05 13:45:07] Info: " + payload + "\n";
  EXPECT_EQ(all.size(), line.size() * lines);  // no line lost or split
  // A first file that is a whole multiple of the line length shows the rotation fell between
  // records, never inside one.
  EXPECT_EQ(ReadFile(files[0]).size() % line.size(), 0u);
}

TEST_F(LogFileSink, RotationDeletesTheOldestFilesBeyondOneHundredMebibytes) {
  // Sparse files: their size counts, their blocks are not written.
  const auto plant = [this](const std::string& name, std::uintmax_t size, int daysAgo) {
    const fs::path file = m_dir.Write(name, "");
    fs::resize_file(file, size);
    // Backdating the modification times makes the planted files the oldest, so the age order of
    // deletion can be checked.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * daysAgo));
  };
  plant("2024_01_01_000.log", 60 * 1024 * 1024, 3);
  plant("2024_01_02_001.log", 40 * 1024 * 1024, 2);  // together exactly at the limit
  Open();
  const std::string payload(1000, 'x');
  for (int i = 0; i < 5300; ++i) {  // one rotation past 5 MiB
    m_log(info) << payload;
  }
  const auto files = LogFiles(m_dir.path());
  // With the new 002 closed at about 5 MiB, 60 + 40 + 5 passes 100 MiB. Removing only the oldest
  // file (60 MiB) brings the total back to about 45 MiB, so 001 stays.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename(), "2024_01_02_001.log");
  EXPECT_EQ(Counter(files[1]), "002");
  EXPECT_EQ(Counter(files[2]), "003");
}

TEST_F(LogFileSink, RotatesAtMidnightWithoutWaiting) {
  // One second before midnight, so the next statement falls on the following day.
  m_clock.Set(ptime(date(2024, 1, 5), hours(23) + minutes(59) + seconds(59)));
  Open();
  m_log(info) << "before midnight";
  m_clock.Advance(seconds(1));
  m_log(info) << "after midnight";
  // 23:00 on the same day must not trigger a second rotation.
  m_clock.Advance(hours(23));
  m_log(info) << "same day";

  const auto files = LogFiles(m_dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(ReadFile(files[0]), "[2024-Jan-05 23:59:59] Info: before midnight\n");
  EXPECT_EQ(ReadFile(files[1]),
            "[2024-Jan-06 00:00:00] Info: after midnight\n"
            "[2024-Jan-06 23:00:00] Info: same day\n");
}

TEST(LogFileSettings, FileNamesRotationAndBounds) {
  // The settings are plain values derived from the directory text. 5242880 is 5 × 1024 × 1024, and
  // 104857600 is 100 × 1024 × 1024, the bounds the rotation cases rely on.
  const auto settings = MakeLogFileSettings("/var/log/darnu/collector/");
  EXPECT_EQ(settings.fileNamePattern, "/var/log/darnu/collector/%Y_%m_%d_%3N.log");
  EXPECT_EQ(settings.targetDirectory, "/var/log/darnu/collector/");
  EXPECT_EQ(settings.rotationSize, 5242880u);
  // A rotation time of 00:00:00 makes the daily rotation fall at local midnight.
  EXPECT_EQ(settings.rotationHour, 0u);
  EXPECT_EQ(settings.rotationMinute, 0u);
  EXPECT_EQ(settings.rotationSecond, 0u);
  EXPECT_EQ(settings.maxTotalSize, 104857600u);
  EXPECT_EQ(settings.minFreeSpace, 104857600u);
}

TEST(LogFileSettings, DailyRotationFiresOnceWhenLocalMidnightIsPassed) {
  // Local time runs two hours ahead of UTC: the rotation follows local time,
  // like the date in the file names.
  TestSupport::ClockOverride clock(ptime(date(2024, 1, 5), hours(21) + minutes(59) + seconds(58)), hours(2));
  const DailyRotation rotation(0, 0, 0);
  const DailyRotation copy = rotation;  // the sink's predicate and its open handler are copies
  struct Step {
    boost::posix_time::time_duration advance;
    bool opensFile;  // the sink opens a file instead of checking
    bool expected;
    const char* why;
  };
  // The clock starts at 21:59:58 UTC, which is 23:59:58 local with the two-hour offset. Restart
  // runs on the copy, as the sink does when it opens a file; the checks run on the original.
  const Step steps[] = {
      {seconds(0), true, false, "the sink opens its first file at 23:59:58 local"},
      {seconds(1), false, false, "23:59:59 local"},
      {seconds(1), false, true, "00:00:00 local"},
      {seconds(0), false, false, "already rotated for this day"},
      {hours(12), false, false, "noon"},
      {hours(12), false, true, "next midnight exactly"},
      {hours(24 * 3), false, true, "three days without a record: one rotation"},
      {seconds(1), false, false, "same day"},
  };
  // Each step advances the shared clock first and then either restarts or checks. A check that
  // fires moves the starting point, so an immediate second check returns false. After three idle
  // days there is one true result, not three.
  for (const auto& step : steps) {
    clock.Advance(step.advance);
    if (step.opensFile) {
      copy.Restart();
    } else {
      EXPECT_EQ(rotation(), step.expected) << step.why;
    }
  }
  // Without a file, a first check only takes the starting point.
  const DailyRotation fresh(0, 0, 0);
  EXPECT_FALSE(fresh());
  // Twenty-four hours later a day boundary has been crossed, so the first check that counts fires.
  clock.Advance(hours(24));
  EXPECT_TRUE(fresh());
}

TEST_F(LogFileSink, RestartContinuesAfterTheHighestExistingNumber) {
  const std::string today =
      boost::gregorian::to_iso_string(boost::posix_time::second_clock::local_time().date());  // YYYYMMDD
  // Rebuilt as YYYY_MM_DD to fit the file-name pattern. This reads the real clock, not the
  // override.
  const std::string todayName = today.substr(0, 4) + "_" + today.substr(4, 2) + "_" + today.substr(6, 2);
  m_dir.Write(todayName + "_000.log", "today's first file\n");
  m_dir.Write("2024_01_03_004.log", "old four\n");
  m_dir.Write("2024_01_04_007.log", "old seven\n");
  // Does not match the pattern, so it is neither listed by LogFiles nor counted in the numbering.
  m_dir.Write("2024_01_04_x.log", "not a log file name\n");
  m_dir.Write("notes.txt", "unrelated\n");

  Open();
  m_log(info) << "after restart";

  const auto files = LogFiles(m_dir.path());
  // Three planted log files plus the new one. The new counter follows the highest existing one,
  // 007, whatever date that file carries, so it is 008.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(Counter(files.back()), "008");
  EXPECT_EQ(ReadFile(files.back()), "[2024-Jan-05 13:45:07] Info: after restart\n");
  EXPECT_EQ(ReadFile(m_dir.path() / (todayName + "_000.log")), "today's first file\n");
  EXPECT_EQ(ReadFile(m_dir.path() / "2024_01_03_004.log"), "old four\n");
  EXPECT_EQ(ReadFile(m_dir.path() / "2024_01_04_007.log"), "old seven\n");
}

TEST_F(LogFileSink, MessageCacheChannelNeverReachesTheLogFiles) {
  Open();
  // Two MessageCache sources, one with severity and one without; the sink must reject both.
  boost::log::sources::channel_logger<std::string> cache(boost::log::keywords::channel = "MessageCache");
  boost::log::sources::severity_channel_logger<SeverityLevels, std::string> cacheWithSeverity(
      boost::log::keywords::channel = "MessageCache");
  boost::log::sources::channel_logger<std::string> other(boost::log::keywords::channel = "Other");
  BOOST_LOG(cache) << "cached message";
  BOOST_LOG_SEV(cacheWithSeverity, error) << "cached with severity";
  // A record from another channel that carries no severity still reaches the file, as the bare
  // message without the stamp and level prefix.
  BOOST_LOG(other) << "other channel";
  m_log(info) << "own line";

  // Records of other channels pass: only the message cache is kept out.
  EXPECT_EQ(OnlyFileText(),
            "other channel\n"
            "[2024-Jan-05 13:45:07] Info: own line\n");
}

TEST_F(LogFileSink, AFailingSinkNeverReachesTheCaller) {
  Open();
  // The file is opened at the first record: put a plain file where the
  // directory was, so that opening it fails.
  fs::remove_all(m_dir.path());
  { std::ofstream(m_dir.path()) << "in the way"; }
  // With echo on, each line still shows on standard output although the file cannot be opened.
  m_log.EchoToSTDOUT(true);
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(m_log(error) << "cannot be stored");
  EXPECT_NO_THROW(m_log(info) << "nor this");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[2024-Jan-05 13:45:07] Error: cannot be stored\n"
            "[2024-Jan-05 13:45:07] Info: nor this\n");
  // Only the error text is collected; info texts never are.
  EXPECT_EQ(m_log.GetErrors(), std::set<std::string>{"cannot be stored"});
  // Replaces the plain file with an empty directory, so the path is a directory again as it was
  // when the case started.
  fs::remove(m_dir.path());
  fs::create_directory(m_dir.path());
}

TEST_F(LogFileSink, LinesFromManyThreadsNeverInterleave) {
  Open();
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // Each thread ends its line with 100 copies of its own letter, 'a' to 'd'. A line mixing
        // output from two threads would fail the backreference below.
        m_log(info) << "thread " << t << " line " << i << ' ' << std::string(100, 'a' + t);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::istringstream text(OnlyFileText());
  // ([a-d])\2{99} requires one letter followed by 99 more of the same letter, 100 identical
  // characters in all.
  const std::regex line(R"(\[2024-Jan-05 13:45:07\] Info: thread (\d) line \d+ ([a-d])\2{99})");
  int count = 0;
  for (std::string l; std::getline(text, l); ++count) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  // The count also shows that no line was lost or merged: 4 × 250 = 1000 lines.
  EXPECT_EQ(count, THREADS * PER_THREAD);
}
