/*
 * Tests the reader of a process's I/O counter file under a proc root. A reader is built from a
 * root and a PID. IsValid tells whether that process directory exists, GatherIOData reads and
 * parses its io file, and GetData and GetValue return counters by name. The tests use fixture
 * processes, text fed to Parse, a temporary tree with unreadable entries and a real child process.
 * They also replace the effective group ID function that HasPermission calls.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "system/linux/proc/ProcPidIO.h"

using System::Proc::ProcPidIO;
using TestSupport::ChildProcess;
using TestSupport::LogCapture;
using TestSupport::TempDir;

namespace {

// Holds the fixture process directories 42 and 43.
const std::string FIXTURE_PROC = std::string(DARNU_FIXTURES_DIR) + "/proc/process-io/proc";
// The seven names a complete io file provides.
const std::vector<std::string> COUNTERS = {
    "rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes", "cancelled_write_bytes"};

// Returns GetValue's error text, or "found" when the name exists.
std::string Unfound(const ProcPidIO& reader, const std::string& name) {
  try {
    reader.GetValue(name);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "found";
}

}  // namespace

TEST(ProcPidIO, ReadsTheSevenKernelCounters) {
  LogCapture capture;
  ProcPidIO reader(FIXTURE_PROC, 42);
  EXPECT_EQ(reader.GetDirectory(), FIXTURE_PROC + "/42");
  ASSERT_TRUE(reader.IsValid());
  reader.GatherIOData();
  EXPECT_EQ(reader.GetData(), (std::map<std::string, std::uint64_t>{{"cancelled_write_bytes", 0},
                                                                    {"rchar", 6976},
                                                                    {"read_bytes", 4096},
                                                                    {"syscr", 10},
                                                                    {"syscw", 2},
                                                                    {"wchar", 1234},
                                                                    {"write_bytes", 8192}}));
  EXPECT_EQ(reader.GetValue("read_bytes"), 4096u);
  // Lookup is case-sensitive.
  EXPECT_EQ(Unfound(reader, "Read_Bytes"), "Unable to find Read_Bytes in ProcPidIO.");
  EXPECT_EQ(capture.AllTexts(), std::vector<std::string>{});
}

// One unconvertible value logs a single error naming the counter and file, then leaves the whole
// map empty.
TEST(ProcPidIO, ValueThatIsNotANumberDropsEveryCounter) {
  LogCapture capture;
  ProcPidIO reader(FIXTURE_PROC, 43);
  ASSERT_TRUE(reader.IsValid());
  reader.GatherIOData();
  EXPECT_EQ(capture.Texts(Common::Logging::error),
            std::vector<std::string>{"Failed to convert the value for syscr from " + FIXTURE_PROC +
                                     "/43/io. Reason: Failed to convert value 'abc' to unsigned 64-bit integer."});
  EXPECT_TRUE(reader.GetData().empty());
  // Counters of the lines before the bad one are gone too.
  for (const auto& name : COUNTERS) {
    EXPECT_EQ(Unfound(reader, name), "Unable to find " + name + " in ProcPidIO.") << name;
  }
}

TEST(ProcPidIO, IoFileText) {
  struct Case {
    std::string text;
    std::map<std::string, std::uint64_t> want;
    const char* why;
  } const cases[] = {
      {"syscr: \t 10 \t\nsyscw:2", {{"syscr", 10}, {"syscw", 2}}, "white space around the value, no final newline"},
      {"syscr: 10\nsyscr: 11\n", {{"syscr", 10}}, "first line with a name wins"},
      {"syscr 10\nsyscw:\nsyscr:   \nread_bytes: 5\n", {{"read_bytes", 5}}, "lines without colon or value skipped"},
      {"\n\nsyscr: 10\n\n", {{"syscr", 10}}, "blank lines"},
      {"syscr: 10 kB\n", {{"syscr", 10}}, "text after the digits ignored"},
      {"syscr: 18446744073709551616\nsyscw: 2\n", {}, "beyond 64 bits: everything dropped"},
      {"syscw: 2\nsyscr: -1\n", {}, "negative: everything dropped"},
      {"", {}, "empty file"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    ProcPidIO reader("/proc", 7);
    reader.Parse(c.text);
    EXPECT_EQ(reader.GetData(), c.want) << c.why;
  }
}

TEST(ProcPidIO, MissingOrUnreadableFile) {
  TempDir dir;
  const std::string root = (dir.path() / "proc").string();
  // The process directory exists, so IsValid holds; only reading its io fails.
  std::filesystem::create_directories(dir.path() / "proc/7/io");  // a directory: exists but cannot be read
  // A regular file at proc/8 makes that PID invalid.
  dir.Write("proc/8", "a file where a directory should be");
  LogCapture capture;

  ProcPidIO unreadable(root, 7);
  EXPECT_TRUE(unreadable.IsValid());
  unreadable.GatherIOData();
  EXPECT_TRUE(unreadable.GetData().empty());
  EXPECT_EQ(Unfound(unreadable, "syscr"), "Unable to find syscr in ProcPidIO.");

  EXPECT_FALSE(ProcPidIO(root, 9).IsValid()) << "no such process";
  EXPECT_FALSE(ProcPidIO(root, 8).IsValid()) << "not a directory on the way";
  // Gathering for a missing process leaves the data empty and, like the cases above, logs nothing.
  ProcPidIO ended(root, 9);
  ended.GatherIOData();
  EXPECT_TRUE(ended.GetData().empty());
  EXPECT_EQ(capture.AllTexts(), std::vector<std::string>{});
}

TEST(ProcPidIO, PermissionFollowsTheEffectiveGroupOnly) {
  // HasPermission is true only for effective group ID 0; a null function goes back to the real
  // getegid.
  ProcPidIO::SetEffectiveGroupIdFunction([]() -> gid_t { return 0; });
  EXPECT_TRUE(ProcPidIO::HasPermission());
  ProcPidIO::SetEffectiveGroupIdFunction([]() -> gid_t { return 1000; });
  EXPECT_FALSE(ProcPidIO::HasPermission()) << "a user id of 0 does not matter";
  ProcPidIO::SetEffectiveGroupIdFunction(nullptr);
  EXPECT_EQ(ProcPidIO::HasPermission(), ::getegid() == 0);
}

// The real /proc: the counters of a child started here.
TEST(ProcPidIO, ReadsARealChildProcess) {
  ChildProcess sleeper;
  // The child sleeps long enough that its proc directory exists while it is read.
  ASSERT_EQ(sleeper.Start({"sleep", "30"}), 0);

  ProcPidIO reader("/proc", static_cast<std::uint32_t>(sleeper.Pid()));
  ASSERT_TRUE(reader.IsValid());
  reader.GatherIOData();
  // The real kernel file yields all seven counters.
  EXPECT_EQ(reader.GetData().size(), COUNTERS.size());
  EXPECT_GT(reader.GetValue("rchar"), 0u) << "the loader has read the program";
}
