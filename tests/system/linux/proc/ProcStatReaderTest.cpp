/*
 * Tests ProcStatReader's parsing of stat-style text and its error reports, and ProcTimeConverter's
 * tick-to-millisecond factors. A reader takes a path at construction, loads a table through
 * ParseText or ReadFile, and is then queried with GetValues, GetAllValues and GetCPUCount. Error
 * checks compare exact messages, which name the label and the constructor's path. The converter
 * gets its tick rate from a replaceable function, installed for one scope by TickRateSeam. Two
 * tests check against the running host: the processor count against sysconf's online count, and
 * converted idle ticks against /proc/uptime.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/ErrorOf.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcStatReader.h"
#include "system/linux/proc/ProcTimeConverter.h"

using System::Proc::ProcStatReader;
using System::Proc::ProcTimeConverter;
using TestSupport::ErrorOf;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
using Values = std::vector<std::uint64_t>;

namespace {

// Root of the canned proc trees, built from the compile-time DARNU_FIXTURES_DIR macro; each
// subdirectory under it serves as a filesystem prefix.
const std::string FIXTURES = std::string(DARNU_FIXTURES_DIR) + "/proc/";

}  // namespace

TEST(ProcStatReader, ParsesLabelsWithTheirNumbers) {
  ProcStatReader reader("/proc/stat");
  // ParseText never opens the constructor's path, so any name works here and only appears in error
  // messages.
  reader.ParseText("cpu  10 20 30\ncpu0 4 5 6\ncpu1 6 15 24\nintr 100 1 2\nctxt 999\n");
  EXPECT_EQ(reader.GetValues("cpu"), (Values{10, 20, 30}));
  EXPECT_EQ(reader.GetValues("cpu0"), (Values{4, 5, 6}));
  EXPECT_EQ(reader.GetValues("ctxt"), (Values{999}));
  // One entry per distinct label, including intr, which is neither looked up nor counted.
  EXPECT_EQ(reader.GetAllValues().size(), 5u);
  // The aggregate "cpu" line is not a processor, so only cpu0 and cpu1 count.
  EXPECT_EQ(reader.GetCPUCount(), 2u);
}

TEST(ProcStatReader, LineShapes) {
  struct Case {
    std::string text;
    ProcStatReader::ValueTable table;
    std::uint32_t cpus;
    const char* why;
  };
  // The expected counts match the labels containing cpu in any case, leaving out the bare
  // aggregate, with one as the floor. The last case's counter is 2^64−1, the largest 64-bit value,
  // so counters parse at full width.
  const Case cases[] = {
      {"", {}, 1, "empty file: no processors counted, still at least one"},
      {"cpu 1 2\n", {{"cpu", {1, 2}}}, 1, "aggregate line alone is no processor"},
      {"softirq: 5\t6\n", {{"softirq", {5, 6}}}, 1, "colon and tab separate like blanks"},
      {"cpu 1\ncpu 2 3\n", {{"cpu", {1}}}, 1, "first line of a repeated label wins"},
      {"cpu 1\ncpu0 1\nprocs_running\n",
       {{"cpu", {1}}, {"cpu0", {1}}, {"procs_running", {}}},
       1,
       "label without numbers stored empty"},
      {"cpu 1\nCPU7 2\nxCpuy 3\n",
       {{"CPU7", {2}}, {"cpu", {1}}, {"xCpuy", {3}}},
       2,
       "any label containing cpu in any case counts"},
      {"cpu 1\n\ncpu0 2\ncpu1 3",
       {{"cpu", {1}}, {"cpu0", {2}}, {"cpu1", {3}}},
       2,
       "blank line skipped, last line without line feed kept"},
      {"  \t cpu0 7 18446744073709551615\n",
       {{"cpu0", {7, 18446744073709551615ull}}},
       1,
       "leading separators skipped; largest counter"},
  };
  // A fresh reader for each case, so no table carries over from the previous one.
  for (const auto& c : cases) {
    ProcStatReader reader("/proc/stat");
    reader.ParseText(c.text);
    EXPECT_EQ(reader.GetAllValues(), c.table) << c.why;
    EXPECT_EQ(reader.GetCPUCount(), c.cpus) << c.why;
  }
}

// The inputs are a non-digit, a minus sign and 2^64, one past the largest 64-bit counter.
TEST(ProcStatReader, BadNumberKeepsOnlyTheRowsBeforeIt) {
  const struct {
    std::string bad;
    const char* why;
  } cases[] = {
      {"btime x", "not a number"},
      {"btime -5", "negative counter"},
      {"btime 18446744073709551616", "above 64 bits"},
  };
  for (const auto& c : cases) {
    ProcStatReader reader("/host/proc/stat");
    // The bad line sits between two good ones: rows before it survive, while the bad row and every
    // row after it are absent.
    EXPECT_THROW(reader.ParseText("cpu 1 2\n" + c.bad + "\nctxt 5\n"), std::runtime_error) << c.why;
    EXPECT_EQ(reader.GetValues("cpu"), (Values{1, 2})) << c.why;
    EXPECT_EQ(ErrorOf([&] { reader.GetValues("ctxt"); }), "Label ctxt was not found in proc file /host/proc/stat")
        << c.why;
    EXPECT_EQ(ErrorOf([&] { reader.GetValues("btime"); }), "Label btime was not found in proc file /host/proc/stat")
        << c.why;
  }
}

TEST(ProcStatReader, LookupIsCaseSensitive) {
  ProcStatReader reader("/proc/stat");
  reader.ParseText("cpu 1\ncpu0 1\n");
  // Lookup is exact-case, although processor counting ignores case.
  EXPECT_EQ(ErrorOf([&] { reader.GetValues("CPU"); }), "Label CPU was not found in proc file /proc/stat");
}

TEST(ProcStatReader, ReadsTheHostFileUnderThePrefix) {
  // ScopedEnv sets the prefix variable for this test only; getFSPrefix picks it up, as the
  // expected file name shows.
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "x86-host");
  ProcStatReader reader(System::getFSPrefix() + "/proc/stat");
  reader.ReadFile();
  EXPECT_EQ(reader.GetFileName(), FIXTURES + "x86-host/proc/stat");
  EXPECT_EQ(reader.GetCPUCount(), 4u);
  // Ten columns on the fixture's aggregate line, copied in order.
  EXPECT_EQ(reader.GetValues("cpu"), (Values{59173, 0, 27781, 478526, 309, 0, 1057, 0, 0, 0}));
  EXPECT_EQ(reader.GetValues("procs_running"), (Values{3}));
  EXPECT_EQ(reader.GetValues("softirq").size(), 11u);
}

TEST(ProcStatReader, UnreadableFileThrowsAndEmptiesTheTable) {
  TempDir dir;
  const std::string path = dir.Write("stat", "cpu 1\ncpu0 1\ncpu1 1\n").string();
  ProcStatReader reader(path);
  reader.ReadFile();
  ASSERT_EQ(reader.GetCPUCount(), 2u);

  // Once the file is gone, a reader that loaded fine before must throw and hold no stale rows.
  std::filesystem::remove(path);
  EXPECT_EQ(ErrorOf([&] { reader.ReadFile(); }), "Unable to open proc file " + path);
  EXPECT_TRUE(reader.GetAllValues().empty());

  // A directory opens but cannot be read: the reason is appended.
  std::filesystem::create_directory(path);
  const std::string error = ErrorOf([&] { reader.ReadFile(); });
  // rfind from position 0 returns 0 only when the text starts with the prefix, so this is a
  // starts-with check.
  EXPECT_EQ(error.rfind("Unable to open proc file " + path + ". Reason: ", 0), 0u) << error;
  EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
  EXPECT_TRUE(reader.GetAllValues().empty());
}

TEST(ProcStatReader, RealHostProcessorCountIsTheOnlineCount) {
  // The kernel writes one "cpuN" line per online processor (offline ones
  // are left out), so the count matches the online count, not the
  // configured one.
  ProcStatReader reader("/proc/stat");
  reader.ReadFile();
  // sysconf returns long, so the unsigned count is cast to compare.
  EXPECT_EQ(static_cast<long>(reader.GetCPUCount()), ::sysconf(_SC_NPROCESSORS_ONLN));
}

namespace {
long Rate100() {
  return 100;
}
long Rate250() {
  return 250;
}
long Rate1024() {
  return 1024;
}
// Returns -1, as a failing sysconf does.
long RateFailed() {
  return -1;
}

// Scoped hook: resetting to nullptr afterwards restores the host's rate, which the last test of
// the file relies on.
struct TickRateSeam {
  explicit TickRateSeam(ProcTimeConverter::TickRateFunction f) { ProcTimeConverter::SetTickRateFunction(f); }
  ~TickRateSeam() { ProcTimeConverter::SetTickRateFunction(nullptr); }
};
}  // namespace

TEST(ProcTimeConverter, FactorsFollowTheTickRate) {
  const struct {
    ProcTimeConverter::TickRateFunction rate;
    double ticksPerSecond;
    double msPerTick;
    double ms250;
    const char* log;
  } cases[] = {
      {&Rate100, 100, 10, 2500, "USER_HZ value: 100"},
      {&Rate250, 250, 4, 1000, "USER_HZ value: 250"},
      {&Rate1024, 1024, 0.9765625, 244.140625, "USER_HZ value: 1024"},
  };
  for (const auto& c : cases) {
    TickRateSeam seam(c.rate);
    // Capture starts before the converter, so its single debug line naming the rate is the only
    // entry seen.
    LogCapture capture(Common::Logging::debug);
    const ProcTimeConverter converter;
    EXPECT_EQ(converter.getConversionFactor(), c.ticksPerSecond);
    EXPECT_EQ(converter.getMillisecondConversionFactor(), c.msPerTick);
    EXPECT_EQ(converter.convertToMilliseconds(250), c.ms250);
    EXPECT_EQ(capture.AllTexts(), std::vector<std::string>{c.log});
  }
}

// With a failed query, both factors fall to 1.0, so ticks pass through unchanged and one error
// entry is logged.
TEST(ProcTimeConverter, FailedQueryPassesTicksThrough) {
  TickRateSeam seam(&RateFailed);
  LogCapture capture(Common::Logging::debug);
  const ProcTimeConverter converter;
  EXPECT_EQ(converter.getConversionFactor(), 1.0);
  EXPECT_EQ(converter.getMillisecondConversionFactor(), 1.0);
  EXPECT_EQ(converter.convertToMilliseconds(250), 250.0);
  EXPECT_EQ(capture.Entries(),
            (std::vector<LogCapture::Entry>{{Common::Logging::error, "sysconf() call for _SC_CLK_TCK failed"}}));
}

TEST(ProcTimeConverter, RealHostTicksBecomeRealMilliseconds) {
  const long rate = ::sysconf(_SC_CLK_TCK);
  ASSERT_GT(rate, 0);
  const ProcTimeConverter converter;
  EXPECT_EQ(converter.getConversionFactor(), static_cast<double>(rate));
  EXPECT_DOUBLE_EQ(converter.getMillisecondConversionFactor(), 1000.0 / static_cast<double>(rate));

  // The kernel sums the same per-processor idle time into /proc/uptime's
  // second field (seconds) and /proc/stat's idle column (ticks): converted
  // ticks must land on the uptime figure, which catches a wrong rate.
  // The idle figure only grows, so /proc/stat is read between two readings
  // of /proc/uptime, however long this test is kept off the processors.
  const auto idleOfUptime = [] {
    double uptime = 0;
    double idleSeconds = 0;
    // If the file cannot be read, both values stay 0 and the test skips below.
    std::ifstream("/proc/uptime") >> uptime >> idleSeconds;
    return idleSeconds;
  };
  const double idleBefore = idleOfUptime();
  ProcStatReader reader("/proc/stat");
  reader.ReadFile();
  const double idleAfter = idleOfUptime();
  // Idle is the fourth column, so fewer than four columns or a zero uptime idle figure gives
  // nothing to compare.
  if (idleBefore <= 0 || reader.GetValues("cpu").size() < 4) {
    GTEST_SKIP() << "this kernel reports no idle time";
  }
  const double idleMs = converter.convertToMilliseconds(reader.GetValues("cpu")[3]);
  // The margin covers the files' rounding and a small drift between the two
  // sums; a wrong rate misses by a factor.
  EXPECT_GE(idleMs, idleBefore * 1000 * 0.98 - 1000);
  // Example: idleBefore = 1000 s gives a floor of 979000 ms; idleAfter = 1000 s gives a ceiling of
  // 1021000 ms.
  EXPECT_LE(idleMs, idleAfter * 1000 * 1.02 + 1000);
}
