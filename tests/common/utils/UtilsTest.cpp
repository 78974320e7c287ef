/*
 * Exercises small helpers: text trimming, disk-name tests, environment-driven host lookups, two
 * ways of running commands, the performance timer, not_null, the interruptible sleep and the
 * hourly gate. Several tests change process-wide state: environment variables through ScopedEnv,
 * signal handlers and an interval timer, the logging level, and the timer's clock function. Each
 * puts that state back before it ends. The command tests finish with NoChildLeft, so every child
 * must have been waited for before the runner returns.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <sys/time.h>
#include <sys/wait.h>

#include "common/utils/Clock.h"
#include "common/utils/PerfTimer.h"
#include "common/utils/RunCommand.h"
#include "common/utils/Utils.h"
#include "common/utils/not_null.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/FileSystemPrefix.h"

using namespace Common::Utils;
using Common::Logging::debug;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;

namespace {

// True when no child of this process is left unreaped.
bool NoChildLeft() {
  int status = 0;
  // waitpid returns 0 while a child still runs and its pid for an unreaped one; only -1 with
  // ECHILD means there are no children at all. The WNOHANG call also reaps one finished child as a
  // side effect.
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

TEST(TextUtils, SanitizeAndSuffix) {
  struct Case {
    std::string text;
    std::vector<std::string> prefixes, suffixes;
    std::string chars, expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"docker-ab:c.scope", {"docker-"}, {".scope"}, ":", "abc", "characters, prefix and suffix"},
      {"xdocker-abc", {"docker-"}, {}, "", "xdocker-abc", "a prefix later in the text removes nothing"},
      {"a-b-c", {"a-", "b-"}, {}, "", "c", "later prefixes see the text left by earlier ones"},
      {"abc.scope.scope", {}, {".scope"}, "", "abc.scope", "a suffix is cut once"},
      {"abc", {""}, {""}, "", "abc", "empty prefix and suffix change nothing"},
  };
  // Each case is taken by copy because sanitizeString edits the text in place and the table is
  // const.
  for (auto c : cases) {
    sanitizeString(c.text, c.prefixes, c.suffixes, c.chars);
    EXPECT_EQ(c.text, c.expected) << c.why;
  }
  std::string scope = "docker-abc.scope";
  removeSuffix(scope, ".scope");
  EXPECT_EQ(scope, "docker-abc");
  // A second call finds no suffix and leaves the text as it is.
  removeSuffix(scope, ".scope");
  EXPECT_EQ(scope, "docker-abc");
}

TEST(HostUtils, IsPartitionAndReduced) {
  // The table expects md0, loop0, dm-0 and sr0 to count as partitions, like sda1 and nvme0n1p1.
  // The whole disks sda, nvme0n1 and xvda do not, and neither does the empty name.
  const std::pair<const char*, bool> cases[] = {
      {"sda", false},  {"sda1", true}, {"nvme0n1", false}, {"nvme0n1p1", true}, {"md0", true},
      {"loop0", true}, {"dm-0", true}, {"sr0", true},      {"xvda", false},     {"", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(IsPartition(name), expected) << name;
  }
  EXPECT_TRUE(IsReducedResource("sdx <Reduced_Disks>"));
  EXPECT_FALSE(IsReducedResource("sda"));
}

TEST(HostUtils, FileSystemPrefixIsReadOnEveryCall) {
  LogCapture capture(debug);
  {
    // With nullopt the variable is absent for this block: the prefix is empty and nothing is
    // logged.
    ScopedEnv unset("XKT_FS_PREFIX", std::nullopt);
    EXPECT_EQ(System::getFSPrefix(), "");
    EXPECT_TRUE(capture.Entries().empty());
  }
  ScopedEnv set("XKT_FS_PREFIX", "/host");
  EXPECT_EQ(System::getFSPrefix(), "/host");
  EXPECT_EQ(System::getFSPrefix(), "/host");
  // Two debug lines for two calls show that the value is not cached between calls.
  EXPECT_EQ(capture.Count(debug, "Environment variable 'XKT_FS_PREFIX' value: /host"), 2u);
}

TEST(HostUtils, HostNameFromEnvironmentOrUname) {
  LogCapture capture(debug);
  {
    // A variable that is set but empty is used as it stands, not replaced by the system name.
    ScopedEnv set("XKT_HOSTNAME", "");
    EXPECT_EQ(GetHostName(), "");
    EXPECT_TRUE(capture.Contains(debug, "Environment variable 'XKT_HOSTNAME' value: "));
  }
  ScopedEnv unset("XKT_HOSTNAME", std::nullopt);
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof(name)), 0);
  EXPECT_EQ(GetHostName(), name);
}

TEST(HostUtils, GetFileContents) {
  TestSupport::TempDir dir;
  LogCapture capture(debug);
  // The file holds 200004 bytes, and its last line has no newline; it must come back byte for
  // byte.
  std::string big(200000, 'x');
  big += "\nend";
  const auto file = dir.Write("f", big);
  EXPECT_EQ(GetFileContents(file.string()), big);
  // A missing file gives an empty string and writes no debug line.
  EXPECT_EQ(GetFileContents((dir.path() / "missing").string()), "");
  EXPECT_TRUE(capture.Entries().empty());
}

TEST(SystemExec, CapturesStandardOutputOnly) {
  EXPECT_EQ(SystemExec("printf 'one\\ntwo\\n'"), "one\ntwo\n");
  // Standard error is dropped and the exit status is not reported, so both of these commands give
  // empty text.
  EXPECT_EQ(SystemExec("echo oops 1>&2"), "");
  // Lines longer than one read piece are joined.
  EXPECT_EQ(SystemExec("printf '%0300d' 0").size(), 300u);
  EXPECT_EQ(SystemExec("exit 3"), "");
  EXPECT_TRUE(NoChildLeft());
}

namespace {
void OnAlarm(int) {}
}  // namespace

TEST(SystemExec, ResumesAfterInterruptedReads) {
  // Signals arrive every 5 ms while the command is quiet; the termination
  // handlers are installed without SA_RESTART, so reads do see EINTR.
  struct sigaction action {};
  action.sa_handler = &OnAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &old), 0);
  // The first field is the repeat interval and the second is the first delay, so the 0.3 s sleep
  // sees about 60 alarms.
  itimerval timer{{0, 5000}, {0, 5000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  const std::string out = SystemExec("echo first; sleep 0.3; echo second");
  // The timer is stopped before the old handler comes back. An alarm still pending under a default
  // SIGALRM action would otherwise end the test process.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(out, "first\nsecond\n");
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunCommand, PassesArgumentsWithoutAShell) {
  TestSupport::TempDir dir;
  const std::string marker = (dir.path() / "injected").string();
  // The arguments reach echo as separate words. The missing marker file proves that no shell ran
  // the touch.
  const auto result = RunCommand({"echo", "a; touch " + marker, "$(id)"});
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.output, "a; touch " + marker + " $(id)\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunCommand, StatusStderrAndFailures) {
  auto failed = RunCommand({"sh", "-c", "echo out; echo err 1>&2; exit 7"});
  EXPECT_EQ(failed.exitStatus, 7);
  EXPECT_EQ(failed.output, "out\n");
  // The second argument merges standard error into the output.
  auto merged = RunCommand({"sh", "-c", "echo err 1>&2"}, true);
  EXPECT_EQ(merged.output, "err\n");
  auto missing = RunCommand({"/nonexistent/program"});
  EXPECT_FALSE(missing.started);
  // An empty argument list starts nothing.
  EXPECT_FALSE(RunCommand({}).started);
  auto killed = RunCommand({"sh", "-c", "kill -9 $$"});
  // Death by signal is reported as 128 plus the signal number: 9 gives 137.
  EXPECT_EQ(killed.exitStatus, 128 + 9);
  EXPECT_TRUE(NoChildLeft());
}

// The agent ignores the broken-pipe signal; the programs it starts must not
// inherit that, or a pipeline inside a command would no longer end when its
// reader does.
TEST(ChildProcesses, StartWithTheBrokenPipeSignalAtItsDefaultAction) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // An ignored disposition is inherited across exec, which is the case this test checks that the
  // runners undo.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  const std::string script = "kill -PIPE $$; echo survived";
  const auto run = RunCommand({"sh", "-c", script});
  const std::string shell = SystemExec(script);
  ::sigaction(SIGPIPE, &previous, nullptr);

  // Under the default action the shell dies before echo, so the output is empty and the status is
  // 128 + SIGPIPE.
  EXPECT_EQ(run.exitStatus, 128 + SIGPIPE) << run.output;
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(shell, "") << "the shell of a fixed command ends by the signal too";
  EXPECT_TRUE(NoChildLeft());
}

namespace {
std::chrono::system_clock::time_point g_fakeNow;
std::chrono::system_clock::time_point FakeNow() {
  return g_fakeNow;
}
}  // namespace

TEST(PerfTimer, LogsMicrosecondsOrMilliseconds) {
  LogCapture capture(debug);
  // Each snapshot reports the time since the previous one: 250 µs, then 2500 ms. After the clock
  // moves back 300 µs, the third reports −300 µs.
  g_fakeNow = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  PerfTimer::SetNowFunction(&FakeNow);
  PerfTimer timer;
  g_fakeNow += std::chrono::microseconds(250);
  timer.snapshot("step");
  g_fakeNow += std::chrono::milliseconds(2500);
  timer.snapshot("step");
  g_fakeNow -= std::chrono::microseconds(300);  // clock set back
  timer.snapshot("back");
  EXPECT_EQ(capture.Texts(debug),
            (std::vector<std::string>{"step: 250 microseconds", "step: 2500 milliseconds", "back: -300 microseconds"}));

  // Below the threshold nothing is written, but the timer still restarts.
  capture.Clear();
  // At info level the debug line is suppressed. The timer still restarts, so "after" reports 10 µs
  // rather than 5 s plus 10 µs.
  Common::Logging::Log::Get().SetSeverityLevel(Common::Logging::info);
  g_fakeNow += std::chrono::seconds(5);
  timer.snapshot("quiet");
  Common::Logging::Log::Get().SetSeverityLevel(debug);
  g_fakeNow += std::chrono::microseconds(10);
  timer.snapshot("after");
  EXPECT_EQ(capture.AllTexts(), (std::vector<std::string>{"after: 10 microseconds"}));

  // A timer built with a level writes its lines at that level.
  PerfTimer infoTimer(Common::Logging::info);
  g_fakeNow += std::chrono::microseconds(1);
  infoTimer.snapshot("info");
  EXPECT_TRUE(capture.Contains(Common::Logging::info, "info: 1 microseconds"));
  PerfTimer::SetNowFunction(nullptr);
}

TEST(NotNull, RefusesNull) {
  int value = 3;
  not_null<int*> p(&value);
  EXPECT_EQ(*p, 3);
  int* none = nullptr;
  // A null pointer passed at run time throws, while a literal nullptr is refused at compile time,
  // as the static_assert shows.
  EXPECT_THROW(not_null<int*>{none}, std::invalid_argument);
  static_assert(!std::is_constructible_v<not_null<int*>, std::nullptr_t>);
}

TEST(Clock, InterruptibleSleepStopsOnTheFlag) {
  std::atomic<bool> flag{true};
  const auto start = std::chrono::steady_clock::now();
  // A raised flag cuts the 30 s sleep short, and the call returns false.
  EXPECT_FALSE(Clock::InterruptibleSleep(std::chrono::seconds(30), &flag));
  // Far from the 30 s, whatever a busy machine adds to the first step.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  flag = false;
  // With the flag lowered, the 20 ms run out in full and the call returns true.
  EXPECT_TRUE(Clock::InterruptibleSleep(std::chrono::milliseconds(20), &flag));
}

#include "common/utils/HourlyGate.h"
#include "support/ClockOverride.h"

TEST(HourlyGate, OncePerUtcHour) {
  using boost::posix_time::hours;
  using boost::posix_time::minutes;
  using boost::posix_time::time_from_string;
  TestSupport::ClockOverride clock(time_from_string("2026-12-12 10:05:00"));
  HourlyGate gate;
  EXPECT_EQ(gate.RememberedHour(), HourlyGate::NEVER);
  // The gate starts at NEVER, so its first call passes. After that it passes once per new hour.
  EXPECT_TRUE(gate.Pass());   // the first warning always passes
  EXPECT_FALSE(gate.Pass());  // same hour
  clock.Advance(minutes(54));
  EXPECT_FALSE(gate.Pass());  // 10:59
  clock.Advance(minutes(1));
  EXPECT_TRUE(gate.Pass());  // 11:00
  EXPECT_EQ(gate.RememberedHour(), HourlyGate::HourOf(time_from_string("2026-12-12 11:00:00")));
  // Hours are counted from the epoch, so the same hour of day 24 hours later is a different hour.
  clock.Advance(hours(24));
  EXPECT_TRUE(gate.Pass());  // same hour of day on the next day: another hour
  EXPECT_FALSE(gate.Pass());
  clock.Advance(hours(24 * 30));
  EXPECT_TRUE(gate.Pass());  // a month later, still 11:xx
}

TEST(HourlyGate, HourIncludesTheDate) {
  using boost::posix_time::time_from_string;
  struct Row {
    const char* time;
    std::int64_t hour;
    const char* why;
  };
  const Row rows[] = {
      {"1970-01-01 00:00:00", 0, "the epoch"},
      {"1970-01-01 00:59:59", 0, "the first hour's last second"},
      {"1970-01-02 00:00:00", 24, "the next day's hour 0 is not hour 0"},
      {"2026-12-12 11:30:00", 499187, "hours since the epoch"},
      {"1969-12-31 23:59:59", -1, "before the epoch: its own hour, not hour 0"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(HourlyGate::HourOf(time_from_string(row.time)), row.hour) << row.why;
  }
  HourlyGate gate;
  // Pass can be given the time directly, without a clock override.
  EXPECT_TRUE(gate.Pass(time_from_string("2026-12-12 11:30:00")));
  EXPECT_FALSE(gate.Pass(time_from_string("2026-12-12 11:59:00")));
  EXPECT_TRUE(gate.Pass(time_from_string("2026-12-19 11:30:00"))) << "a week later, same hour of day";
}
