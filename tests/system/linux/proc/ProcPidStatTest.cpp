/*
 * Tests the process table reader in three ways: against fixture trees chosen through the
 * XKT_FS_PREFIX environment variable, against the real /proc, and by calling its static parsers
 * directly on stat, statm, status and cmdline texts. LoadAllStats fills the table from the
 * prefixed proc directory. GetProcesses, iteration and ByTgid then read that snapshot.
 * GetFullCommand needs no load. ParseProcess joins the three per-process texts into one record,
 * and its test shows that field counts are checked before any number is converted. The helpers
 * drop the prefix notice from captured logs, build a kernel-shaped stat line and compare a record
 * field by field.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/proc/ProcPidStat.h"

using System::Proc::ProcPidStat;
using System::Proc::ProcPidStats;
using TestSupport::ChildProcess;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

namespace {

// Each test appends a tree name to this root and sets the result as the prefix. The expected
// errors in the bad-fields test show that paths become root + "/proc/<id>".
const std::string FIXTURES = std::string(DARNU_FIXTURES_DIR) + "/proc/";

// Every logged text except the prefix's own debug line.
std::vector<std::string> Messages(const LogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& text : capture.AllTexts()) {
    // rfind with start position 0 can only match at the front, so this is a starts-with test that
    // drops just the prefix's own notice.
    if (text.rfind("Environment variable 'XKT_FS_PREFIX'", 0) != 0) {
      texts.push_back(text);
    }
  }
  return texts;
}

// Keys the map by tid, so a later record with the same tid overwrites an earlier one. Comparing
// this map's size with GetProcesses().size() therefore also checks that no tid is repeated. The
// ordered map yields ascending ids, which the expected list relies on.
std::map<std::uint64_t, ProcPidStats> ByTgid(const ProcPidStat& table) {
  std::map<std::uint64_t, ProcPidStats> byTgid;
  for (const ProcPidStats& record : table) {
    byTgid[record.tid] = record;
  }
  return byTgid;
}

// The kernel's stat line of a sleeping user process, with `comm` as the
// command and the fields this reader takes at 13, 14 and 21.
std::string StatLine(const std::string& comm, const std::string& utime = "17", const std::string& stime = "23",
                     const std::string& start = "72211") {
  // Counting pid as 0 and the command as 1, utime sits at index 13, stime at 14 and the start time
  // at 21. So a line cut right after the start time has exactly 22 fields.
  return "4242 (" + comm + ") S 1 4242 4242 0 -1 4194304 130 0 0 0 " + utime + " " + stime + " 0 0 20 0 1 0 " + start +
         " 2990080 442 18446744073709551615 94422261821440 94422261839369 140736817899328 0 0 0 0 6 0 1 0 " +
         "0 17 4 0 0 0 0 0 94422261853456 94422261854720 94423127027712 140736817908173 140736817908183 " +
         "140736817908183 140736817909737 0\n";
}

// Checks each field on its own line, so a failure names the field that differs and carries the
// case label.
void ExpectRecord(const ProcPidStats& got, const ProcPidStats& want, const std::string& why) {
  EXPECT_EQ(got.pid, want.pid) << why;
  EXPECT_EQ(got.ppid, want.ppid) << why;
  EXPECT_EQ(got.tid, want.tid) << why;
  EXPECT_EQ(got.startTime, want.startTime) << why;
  EXPECT_EQ(got.command, want.command) << why;
  EXPECT_EQ(got.euid, want.euid) << why;
  EXPECT_EQ(got.egid, want.egid) << why;
  EXPECT_EQ(got.vm_rss, want.vm_rss) << why;
  EXPECT_EQ(got.vm_size, want.vm_size) << why;
  EXPECT_EQ(got.share, want.share) << why;
  EXPECT_EQ(got.nlwp, want.nlwp) << why;
  EXPECT_EQ(got.utime, want.utime) << why;
  EXPECT_EQ(got.stime, want.stime) << why;
}

}  // namespace

TEST(ProcPidStat, LoadsEveryReadableProcessOfTheTree) {
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "process-table");
  LogCapture capture;
  ProcPidStat table;
  // A table that was never loaded holds no records.
  EXPECT_TRUE(table.empty());
  table.LoadAllStats();

  // self, thread-self and 1a are readable but are not processes; 77 ended
  // after its status was written: all left out without a word.
  const auto byTgid = ByTgid(table);
  std::vector<std::uint64_t> tgids;
  for (const auto& [tgid, record] : byTgid) {
    tgids.push_back(tgid);
  }
  EXPECT_EQ(tgids, (std::vector<std::uint64_t>{1, 2, 42, 66, 4242}));
  // Same count as the tid map, so each process appears exactly once.
  EXPECT_EQ(table.GetProcesses().size(), 5u);
  EXPECT_EQ(Messages(capture), std::vector<std::string>{});

  // Name with blanks and parentheses; effective ids are the second of four.
  ExpectRecord(byTgid.at(4242),
               {.pid = 4242,
                .ppid = 1,
                .tid = 4242,
                .startTime = 72211,
                .command = "my (weird) name",
                .euid = 0,
                .egid = 5,
                .vm_rss = 1768,
                .vm_size = 2920,
                .share = 415,
                .nlwp = 3,
                .utime = 17,
                .stime = 23},
               "user process");
  // Kernel threads have no VmRSS and VmSize rows.
  ExpectRecord(byTgid.at(2),
               {.pid = 2,
                .ppid = 0,
                .tid = 2,
                .startTime = 25,
                .command = "kthreadd",
                .euid = 0,
                .egid = 0,
                .vm_rss = 0,
                .vm_size = 0,
                .share = 0,
                .nlwp = 1,
                .utime = 0,
                .stime = 3},
               "kernel thread");
  // The Name row's value is kept whole, including colons and slashes.
  EXPECT_EQ(byTgid.at(66).command, "kworker/u32:1+flush-254:0") << "colons belong to the name";
  // The directory name 0042 still yields a record for id 42.
  EXPECT_EQ(byTgid.at(42).command, "sleep") << "entry 0042 is a process";

  // A second load replaces the snapshot rather than adding to it.
  table.LoadAllStats();
  // A reload of the same tree leaves five records, not ten.
  EXPECT_EQ(table.GetProcesses().size(), 5u);
}

TEST(ProcPidStat, FullCommandJoinsTheArgumentsWithBlanks) {
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "process-table");
  LogCapture capture;
  // The table is const and never loaded, yet commands come back. GetFullCommand reads the cmdline
  // file under the prefix on each call.
  const ProcPidStat table;
  struct Case {
    std::string pid;
    std::string command;
    const char* why;
  } const cases[] = {
      {"4242", "./my (weird) name --mode two words", "arguments holding blanks and parentheses"},
      {"0042", "sleep 60", "the id is used as given"},
      {"1", "/sbin/init splash", "two arguments"},
      {"2", "", "kernel thread: empty command line"},
      {"999", "", "no such process"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.GetFullCommand(c.pid), c.command) << c.why;
  }
  EXPECT_EQ(Messages(capture), std::vector<std::string>{});
}

TEST(ProcPidStat, CommandLineText) {
  struct Case {
    std::string text;
    std::string command;
    const char* why;
  } const cases[] = {
      {std::string("sleep\0"
                   "60\0",
                   9),
       "sleep 60", "final NUL dropped, inner NUL is a blank"},
      {std::string("a\0\0", 3), "a ", "only the final NUL goes"},
      {std::string("bash", 4), "bas", "no final NUL: the last character still goes"},
      {"", "", "kernel thread"},
  };
  for (const auto& c : cases) {
    // ParseCmdline always removes the last character, whatever it is, and turns the remaining NULs
    // into blanks. For example, "a\0\0" becomes "a" plus one blank, and "bash" without a NUL
    // becomes "bas".
    EXPECT_EQ(ProcPidStat::ParseCmdline(c.text), c.command) << c.why;
  }
}

TEST(ProcPidStat, ShortStatOrStatmLineSkipsTheProcessWithAnError) {
  const std::string root = FIXTURES + "process-bad-fields";
  ScopedEnv prefix("XKT_FS_PREFIX", root);
  LogCapture capture;
  ProcPidStat table;
  table.LoadAllStats();

  // ASSERT rather than EXPECT, so begin() is never dereferenced on an empty table.
  ASSERT_EQ(table.GetProcesses().size(), 1u);
  EXPECT_EQ(table.begin()->tid, 13u);
  EXPECT_EQ(table.begin()->utime, 5u);
  // Processes 10 and 12 have bad stat lines and 11 a bad statm line. Only 13 survives, with utime
  // 5. Sorting removes any dependence on directory listing order.
  std::vector<std::string> errors = capture.Texts(Common::Logging::error);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "The process with ID " + root + "/proc/10 has unexpected data in the stat file.",
                        "The process with ID " + root + "/proc/11 has unexpected data in the statm file.",
                        "The process with ID " + root + "/proc/12 has unexpected data in the stat file.",
                    }));
}

TEST(ProcPidStat, StatusValueThatIsNotANumberEndsTheLoad) {
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "process-bad-status");
  ProcPidStat table;
  try {
    // A status value that is not a number is not caught per process. The conversion error leaves
    // LoadAllStats and ends the whole load.
    table.LoadAllStats();
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "stoull");
  }
}

TEST(ProcPidStat, UnreadableFilesAndMissingDirectory) {
  TempDir dir;
  // Works on a copy in a temporary directory, so the replacements below leave the shared fixtures
  // intact.
  const auto copy = dir.CopyTree(FIXTURES + "process-table", "host");
  // A directory in place of a file opens but cannot be read: the process is
  // skipped as if it had ended.
  std::filesystem::remove(copy / "proc/4242/statm");
  // Opening a directory succeeds but reading it fails. Process 4242 is then dropped silently, just
  // like a process that ended during the load.
  std::filesystem::create_directory(copy / "proc/4242/statm");
  std::filesystem::remove(copy / "proc/1/cmdline");
  std::filesystem::create_directory(copy / "proc/1/cmdline");
  {
    ScopedEnv prefix("XKT_FS_PREFIX", copy.string());
    LogCapture capture;
    ProcPidStat table;
    table.LoadAllStats();
    EXPECT_EQ(ByTgid(table).count(4242), 0u);
    // Four of the five fixture processes remain.
    EXPECT_EQ(table.GetProcesses().size(), 4u);
    EXPECT_EQ(table.GetFullCommand("1"), "");
    EXPECT_EQ(Messages(capture), std::vector<std::string>{});
  }
  // No process directory at all: the listing's error reaches the caller.
  ScopedEnv prefix("XKT_FS_PREFIX", (dir.path() / "nothing").string());
  ProcPidStat table;
  EXPECT_THROW(table.LoadAllStats(), std::filesystem::filesystem_error);
}

TEST(ProcPidStat, StatLine) {
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t utime, stime, startTime;
    const char* why;
  } const cases[] = {
      {StatLine("sleep"), true, 17, 23, 72211, "plain name"},
      {StatLine("two words"), true, 17, 23, 72211, "blank in the name"},
      {StatLine("my (weird) name"), true, 17, 23, 72211, "parentheses in the name"},
      {StatLine(") ) 1 2 3"), true, 17, 23, 72211, "name ending like a field list: the last ')' decides"},
      {StatLine("x", "5", "6", "7").substr(0, StatLine("x", "5", "6", "7").find(" 2990080")), true, 5, 6, 7,
       "exactly 22 fields, no newline"},
      {"4242 (x)  S  1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", true, 11, 12, 19,
       "runs of blanks give no empty fields"},
      {"4242 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", false, 0, 0, 0, "21 fields"},
      {"4242 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", false, 0, 0, 0, "no parentheses"},
      {"4242 (x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", false, 0, 0, 0, "no closing parenthesis"},
      {"4242 )x( S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20", false, 0, 0, 0, "')' before '('"},
      {"4242 (sleep", false, 0, 0, 0, "cut inside the name"},
      {"", false, 0, 0, 0, "empty"},
  };
  // The case with ") ) 1 2 3" as the name parses like any other line, because the command ends at
  // the last ')', not the first.
  for (const auto& c : cases) {
    // Each case starts from a zeroed record. A failed parse must leave utime, stime and startTime
    // at 0, so the count check comes before any assignment.
    ProcPidStats record;
    EXPECT_EQ(ProcPidStat::ParseStat(c.text, record), c.ok) << c.why;
    EXPECT_EQ(record.utime, c.utime) << c.why;
    EXPECT_EQ(record.stime, c.stime) << c.why;
    EXPECT_EQ(record.startTime, c.startTime) << c.why;
  }
}

TEST(ProcPidStat, NumbersConvertLikeStoull) {
  ProcPidStats record;
  // Numbers are converted with stoull rules: no leading digits throws std::invalid_argument.
  EXPECT_THROW(ProcPidStat::ParseStat(StatLine("x", "abc"), record), std::invalid_argument);
  // 18446744073709551616 is one past the largest 64-bit value, so it throws std::out_of_range.
  EXPECT_THROW(ProcPidStat::ParseStat(StatLine("x", "17", "18446744073709551616"), record), std::out_of_range);
  // Only the third statm field is converted, and here it is "x".
  EXPECT_THROW(ProcPidStat::ParseStatm("1 2 x 4\n", record), std::invalid_argument);
  // The largest value and a unit after the digits are fine.
  EXPECT_TRUE(ProcPidStat::ParseStat(StatLine("x", "18446744073709551615", "4kB"), record));
  EXPECT_EQ(record.utime, 18446744073709551615u);
  EXPECT_EQ(record.stime, 4u);
}

// ParseStatm needs at least three blank-separated fields and stores the third as share. Fewer
// fields return false and leave share at 0.
TEST(ProcPidStat, StatmLine) {
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t share;
    const char* why;
  } const cases[] = {
      {"730 442 415 5 0 89 0\n", true, 415, "kernel line"},
      {"1 2 3\n", true, 3, "three fields, newline on the last"},
      {"  1   2   3", true, 3, "runs of blanks"},
      {"730 442\n", false, 0, "two fields"},
      {"", false, 0, "empty"},
  };
  for (const auto& c : cases) {
    ProcPidStats record;
    EXPECT_EQ(ProcPidStat::ParseStatm(c.text, record), c.ok) << c.why;
    EXPECT_EQ(record.share, c.share) << c.why;
  }
}

TEST(ProcPidStat, StatusRows) {
  struct Case {
    std::string text;
    ProcPidStats want;
    const char* why;
  } const cases[] = {
      {"Uid:\t1000\t0\t0\t0\nGid:\t100\t5\t5\t5\n",
       {.command = "", .euid = 0, .egid = 5},
       "effective ids are the second"},
      {"Name:\tkworker/0:1H\n", {.command = "kworker/0:1H"}, "colon inside the name"},
      {"Name:\t my  name \t\n", {.command = "my  name \t"}, "only blanks right after the colon go"},
      {"Name:\tlast", {.command = "last"}, "no newline at the end"},
      {"Name:\t\n", {}, "empty name"},
      {"name Name\n", {}, "name row without a colon is not the kernel's"},
      {"NAME:\tx\npid:\t7\nppId:\t8\ntgid:\t9\nthreads:\t4\n",
       {.pid = 7, .ppid = 8, .tid = 9, .command = "x", .nlwp = 4},
       "keys ignore case"},
      {"Pidx:\t7\nPi:\t7\nTracerPid:\t7\nNSpid:\t7\n", {}, "keys must have equal length"},
      {"Pid:\t7\nPid:\t8\n", {.pid = 8, .command = ""}, "last row wins"},
      {"Uid:\t5\nGid:\nVmRSS:\n", {}, "rows without their value field are left out"},
      {"VmSize:\t    2920 kB\nVmRSS:\t    1768 kB\n",
       {.command = "", .vm_rss = 1768, .vm_size = 2920},
       "unit text not read"},
      {"\n\n:\n\t\n", {}, "rows without fields"},
  };
  for (const auto& c : cases) {
    ProcPidStats record;
    // Unknown rows are ignored. Keys match case-insensitively but must have the same length, so
    // Pidx, Pi, TracerPid and NSpid are ignored. Uid and Gid take the second value. Name drops
    // only the blanks right after the colon. A repeated key keeps its last value.
    ProcPidStat::ParseStatus(c.text, record);
    ExpectRecord(record, c.want, c.why);
  }
  ProcPidStats record;
  // Conversion errors in status rows are not caught here, which is why a bad status ends a whole
  // LoadAllStats.
  EXPECT_THROW(ProcPidStat::ParseStatus("Pid:\tx\n", record), std::invalid_argument);
  // Twenty digits is more than the largest 64-bit value, so Threads throws std::out_of_range.
  EXPECT_THROW(ProcPidStat::ParseStatus("Threads:\t99999999999999999999\n", record), std::out_of_range);
}

TEST(ProcPidStat, OneProcessFromItsThreeTexts) {
  LogCapture capture;
  // The Pid value cannot convert. The two false results below without a throw show the count
  // checks run before the status is parsed.
  const std::string status = "Name:\tsleep\nPid:\tx\n";  // would throw if converted
  ProcPidStats record;
  // Field counts are checked before any conversion.
  EXPECT_FALSE(ProcPidStat::ParseProcess("/proc/9", status, "9 (sleep) S 1", "1 2 3\n", record));
  EXPECT_FALSE(ProcPidStat::ParseProcess("/proc/9", status, StatLine("sleep"), "1 2\n", record));
  // Each short text logs one error naming the id string passed in and which file failed.
  EXPECT_EQ(capture.AllTexts(), (std::vector<std::string>{
                                    "The process with ID /proc/9 has unexpected data in the stat file.",
                                    "The process with ID /proc/9 has unexpected data in the statm file.",
                                }));
  capture.Clear();
  // An empty text is a process that could not be read: no message.
  EXPECT_FALSE(ProcPidStat::ParseProcess("/proc/9", "", StatLine("sleep"), "1 2 3\n", record));
  EXPECT_FALSE(ProcPidStat::ParseProcess("/proc/9", "Pid:\t9\n", "", "1 2 3\n", record));
  EXPECT_FALSE(ProcPidStat::ParseProcess("/proc/9", "Pid:\t9\n", StatLine("sleep"), "", record));
  EXPECT_EQ(capture.AllTexts(), std::vector<std::string>{});

  EXPECT_TRUE(ProcPidStat::ParseProcess("/proc/9", "Pid:\t9\n", StatLine("sleep"), "1 2 3\n", record));
  // ppid stays 0 although the stat line carries 1 there, so ppid comes only from status. The
  // command is empty because the status has no Name row.
  ExpectRecord(record, {.pid = 9, .startTime = 72211, .command = "", .share = 3, .utime = 17, .stime = 23}, "complete");
}

// The real /proc: a child started here is found with its parent and command
// line.
TEST(ProcPidStat, FindsARealChildProcess) {
  // std::nullopt removes the prefix, so the reader uses the real /proc.
  ScopedEnv prefix("XKT_FS_PREFIX", std::nullopt);
  ChildProcess sleeper;
  ASSERT_EQ(sleeper.Start({"sleep", "30"}), 0);
  const pid_t child = sleeper.Pid();

  ProcPidStat table;
  table.LoadAllStats();
  const auto byTgid = ByTgid(table);
  // ASSERT first, so the at() call below cannot throw on a missing child.
  ASSERT_EQ(byTgid.count(static_cast<std::uint64_t>(child)), 1u);
  const ProcPidStats& record = byTgid.at(static_cast<std::uint64_t>(child));
  EXPECT_EQ(record.pid, static_cast<std::uint64_t>(child));
  // The child's parent is this test process, read from its status.
  EXPECT_EQ(record.ppid, static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(record.command, "sleep");
  EXPECT_EQ(record.euid, static_cast<std::uint64_t>(::geteuid()));
  EXPECT_EQ(record.nlwp, 1u);
  EXPECT_GT(record.vm_size, 0u);
  EXPECT_GT(record.startTime, 0u);
  EXPECT_EQ(table.GetFullCommand(std::to_string(child)), "sleep 30");
  // This test program itself is there too.
  EXPECT_EQ(byTgid.count(static_cast<std::uint64_t>(::getpid())), 1u);
}
