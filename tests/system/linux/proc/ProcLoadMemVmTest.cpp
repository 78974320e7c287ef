/*
 * Tests three readers of kernel text files: load averages, memory info and vmstat counters. Each
 * reader gets its path from one of three places: a fixture tree chosen through the XKT_FS_PREFIX
 * variable and System::getFSPrefix, a file in a temporary directory, or a made-up path whose text
 * goes straight to ParseText. A clock override pins the time, so read times and intervals can be
 * compared exactly. The failure cases check which values, read times and intervals a failed open
 * or parse leaves behind. They also check the exact messages that are thrown or logged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/ClockOverride.h"
#include "support/ErrorOf.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcLoadAvg.h"
#include "system/linux/proc/ProcMemInfo.h"
#include "system/linux/proc/ProcVmStat.h"

using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using System::Proc::ProcLoadAvg;
using System::Proc::ProcMemInfo;
using System::Proc::ProcVmStat;
using TestSupport::ClockOverride;
using TestSupport::ErrorOf;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

namespace {

// The trailing slash lets a fixture host name such as "x86-host" be appended directly.
const std::string FIXTURES = std::string(DARNU_FIXTURES_DIR) + "/proc/";
// Fixed start handed to ClockOverride; every expected read time below is this value plus the
// advances made in the test.
const ptime T0(boost::gregorian::date(2024, 3, 1), time_duration(10, 0, 0));

// Snapshot of the six loadavg getters, so one call can compare them all; the three averages are
// doubles and the run queue, total and last PID are 64-bit counts.
struct LoadAvgValues {
  double one, five, fifteen;
  std::uint64_t runq, total, lastPid;
};

LoadAvgValues ValuesOf(const ProcLoadAvg& l) {
  return {l.GetOneMinLoadAvg(), l.GetFiveMinLoadAvg(),    l.GetFifteenMinLoadAvg(),
          l.GetRunQueueSize(),  l.GetTotalProcessCount(), l.GetLastPid()};
}

// Each field gets its own EXPECT_EQ, so every mismatching field is reported, tagged with the
// case's reason text.
void ExpectValues(const ProcLoadAvg& l, const LoadAvgValues& want, const std::string& why) {
  const LoadAvgValues got = ValuesOf(l);
  EXPECT_EQ(got.one, want.one) << why;
  EXPECT_EQ(got.five, want.five) << why;
  EXPECT_EQ(got.fifteen, want.fifteen) << why;
  EXPECT_EQ(got.runq, want.runq) << why;
  EXPECT_EQ(got.total, want.total) << why;
  EXPECT_EQ(got.lastPid, want.lastPid) << why;
}

}  // namespace

TEST(ProcLoadAvg, ReadsTheHostFileAndStartsWithAZeroInterval) {
  ClockOverride clock(T0);
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "x86-host");
  ProcLoadAvg loadavg(System::getFSPrefix() + "/proc/loadavg");
  // Before the first Read the read time is not-a-date-time and all six values are zero.
  EXPECT_TRUE(loadavg.GetLastReadTime().is_not_a_date_time());
  ExpectValues(loadavg, {0, 0, 0, 0, 0, 0}, "nothing read yet");

  loadavg.Read();
  ExpectValues(loadavg, {0.52, 0.58, 0.59, 3, 1234, 56789}, "first read");
  EXPECT_EQ(loadavg.GetLastReadTime(), T0);
  // A first Read has no earlier read to measure from, so the interval is zero rather than the time
  // since construction.
  EXPECT_EQ(loadavg.GetActualInterval(), seconds(0));

  // One minute between two reads gives an interval of exactly one minute.
  clock.Advance(minutes(1));
  loadavg.Read();
  EXPECT_EQ(loadavg.GetActualInterval(), minutes(1));
  EXPECT_EQ(loadavg.GetLastReadTime(), T0 + minutes(1));
}

TEST(ProcLoadAvg, FieldShapes) {
  // Starting values 9 everywhere show which members a failing parse touched.
  const LoadAvgValues nines{9, 9, 9, 9, 9, 9};
  // Expected errors are the text ErrorOf yields, empty where the parse must succeed. Rows with the
  // wrong field count or slash count keep every nine, so those checks run before anything is
  // stored. The conversion rows show fields stored one by one: run queue before total, then total
  // before last PID.
  const struct {
    std::string text;
    std::string error;
    LoadAvgValues after;
    const char* why;
  } cases[] = {
      {"0.52  0.58 0.59 3/1234 56789\n", "", {0.52, 0.58, 0.59, 3, 1234, 56789}, "blank runs give no empty field"},
      {"0.52 0.58 0.59 3/1234 56789", "", {0.52, 0.58, 0.59, 3, 1234, 56789}, "no final line feed"},
      {"abc 1.5x 0.59 3/1234 56789\n", "", {0, 1.5, 0.59, 3, 1234, 56789}, "load averages are not checked"},
      {"0.52 0.58 0.59 3/1234 56789 7\n", "Unexpected number of fields in the /p/loadavg file. Expecting 5", nines,
       "sixth field"},
      {"0.52 0.58 0.59 3/1234 56789 \n", "Unexpected number of fields in the /p/loadavg file. Expecting 5", nines,
       "blank before the line feed makes the line feed a field"},
      {"0.52\t0.58 0.59 3/1234 56789\n", "Unexpected number of fields in the /p/loadavg file. Expecting 5", nines,
       "tab is no separator"},
      {"", "Unexpected number of fields in the /p/loadavg file. Expecting 5", nines, "empty file"},
      {"0.52 0.58 0.59 3 56789\n",
       "Unexpected number of fields reading run queue size in the /p/loadavg file. Expecting 2", nines, "no slash"},
      {"0.52 0.58 0.59 3/4/5 56789\n",
       "Unexpected number of fields reading run queue size in the /p/loadavg file. Expecting 2", nines, "two slashes"},
      {"0.52 0.58 0.59 x/1234 56789\n",
       "Failed to convert the run queue value. Reason: Failed to convert value 'x' to unsigned 64-bit integer.", nines,
       "run queue not a number"},
      {"0.52 0.58 0.59 3/x 56789\n",
       "Failed to convert the total process count value. Reason: Failed to convert value 'x' to unsigned 64-bit "
       "integer.",
       {9, 9, 9, 3, 9, 9},
       "run queue already set when the total fails"},
      {"0.52 0.58 0.59 3/1234 -1\n",
       "Failed to convert the last PID value. Reason: Failed to convert negative value to unsigned 64-bit integer.",
       {0.52, 0.58, 0.59, 3, 1234, 9},
       "everything but the last pid set"},
  };
  for (const auto& c : cases) {
    ProcLoadAvg loadavg("/p/loadavg");
    // Primes every field with 9 in the five-field, one-slash shape the parser accepts.
    loadavg.ParseText("9 9 9 9/9 9\n");
    EXPECT_EQ(ErrorOf([&] { loadavg.ParseText(c.text); }), c.error) << c.why;
    ExpectValues(loadavg, c.after, c.why);
  }
}

// The read time moves once the file has been opened, even if parsing then fails; a failed open
// moves nothing.
TEST(ProcLoadAvg, ReadTimeAdvancesOnceTheFileIsRead) {
  ClockOverride clock(T0);
  TempDir dir;
  const std::string path = dir.Write("loadavg", "1 2 3 4/5 6\n").string();
  ProcLoadAvg loadavg(path);
  loadavg.Read();

  // Read, then failed to parse: the new read time stays.
  clock.Advance(seconds(30));
  // Three fields: Read opens the file, stamps T0+30s and a 30-second interval, then throws on the
  // field count.
  dir.Write("loadavg", "1 2 3\n");
  EXPECT_THROW(loadavg.Read(), std::runtime_error);
  EXPECT_EQ(loadavg.GetLastReadTime(), T0 + seconds(30));
  EXPECT_EQ(loadavg.GetActualInterval(), seconds(30));

  // Not readable at all: nothing changes.
  clock.Advance(seconds(30));
  // A removed file and then a directory at the same path both fail at open with the same message,
  // leaving time, interval and values from the 30-second read.
  std::filesystem::remove(path);
  EXPECT_EQ(ErrorOf([&] { loadavg.Read(); }), "Unable to open loadavg file " + path + " for reading.");
  std::filesystem::create_directory(path);
  EXPECT_EQ(ErrorOf([&] { loadavg.Read(); }), "Unable to open loadavg file " + path + " for reading.");
  EXPECT_EQ(loadavg.GetLastReadTime(), T0 + seconds(30));
  EXPECT_EQ(loadavg.GetActualInterval(), seconds(30));
  ExpectValues(loadavg, {1, 2, 3, 4, 5, 6}, "unchanged");
}

// getValueInBytes multiplies the stored number by 1024, e.g. 16384 kB becomes 16777216.
TEST(ProcMemInfo, ValuesInBytes) {
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "x86-host");
  ProcMemInfo meminfo(System::getFSPrefix() + "/proc/meminfo");
  meminfo.Read();
  EXPECT_EQ(meminfo.getValueInBytes("MemTotal"), 16777216u);
  EXPECT_EQ(meminfo.getValueInBytes("VmallocTotal"), 34359738367ull * 1024);
  // The unit is not examined: a count without "kB" is scaled all the same.
  EXPECT_EQ(meminfo.getValueInBytes("HugePages_Total"), 2048u);
  // GetValue returns the raw text after the key, unit included.
  EXPECT_EQ(meminfo.GetValue("MemFree"), "8192 kB");
}

TEST(ProcMemInfo, UnreadableFileIsLoggedNotThrown) {
  TempDir dir;
  // "lots" is accepted by Read; the conversion only fails when the value is asked for in bytes.
  const std::string path = dir.Write("meminfo", "MemTotal:       16384 kB\nBad:  lots kB\n").string();
  ProcMemInfo meminfo(path);
  meminfo.Read();
  EXPECT_EQ(meminfo.getValueInBytes("MemTotal"), 16777216u);
  EXPECT_THROW(meminfo.getValueInBytes("Bad"), std::runtime_error);

  // A Read of a missing file logs one error instead of throwing and drops the keys of the earlier
  // read, so MemTotal is then unknown.
  std::filesystem::remove(path);
  LogCapture capture;
  EXPECT_NO_THROW(meminfo.Read());
  EXPECT_EQ(capture.Entries(),
            (std::vector<LogCapture::Entry>{{Common::Logging::error, "Unable to read meminfo file " + path +
                                                                         ". Reason: Unable to open file " + path}}));
  EXPECT_EQ(ErrorOf([&] { meminfo.getValueInBytes("MemTotal"); }), "Key \"MemTotal\" was not found in file " + path);

  capture.Clear();
  // With a directory at the path only the message prefix is fixed; the reason text differs from
  // the missing-file case.
  std::filesystem::create_directory(path);
  EXPECT_NO_THROW(meminfo.Read());
  ASSERT_EQ(capture.Texts(Common::Logging::error).size(), 1u);
  EXPECT_EQ(capture.Texts(Common::Logging::error)[0].rfind("Unable to read meminfo file " + path + ". Reason: ", 0),
            0u);
}

TEST(ProcVmStat, CountersAndKilobyteCounters) {
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "x86-host");
  ProcVmStat vmstat(System::getFSPrefix() + "/proc/vmstat");
  vmstat.Read();
  EXPECT_EQ(vmstat.getValue("pgpgin"), 100u);
  // getKBValueInBytes scales the raw counter by 1024: 100 gives 102400.
  EXPECT_EQ(vmstat.getKBValueInBytes("pgpgin"), 102400u);
  EXPECT_EQ(vmstat.getValue("pswpout"), 11u);
  // The error for an absent key carries the reader's full path.
  EXPECT_EQ(ErrorOf([&] { vmstat.getValue("pgsteal"); }),
            "Key \"pgsteal\" was not found in file " + FIXTURES + "x86-host/proc/vmstat");
}

// Unlike the loadavg reader, vmstat's Read moves the read time even when opening the file fails.
TEST(ProcVmStat, ReadTimeAdvancesEvenWhenTheReadFails) {
  ClockOverride clock(T0);
  TempDir dir;
  const std::string path = dir.Write("vmstat", "pgpgin 5\n").string();
  ProcVmStat vmstat(path);
  EXPECT_TRUE(vmstat.GetLastReadTime().is_not_a_date_time());
  vmstat.Read();
  EXPECT_EQ(vmstat.GetActualInterval(), seconds(0));
  EXPECT_EQ(vmstat.GetLastReadTime(), T0);

  // The base read does not move the read time.
  clock.Advance(seconds(20));
  // ReadFile alone only loads the file; the read time is set by Read.
  vmstat.ReadFile();
  EXPECT_EQ(vmstat.GetLastReadTime(), T0);

  clock.Advance(seconds(40));
  std::filesystem::remove(path);
  // 20 plus 40 seconds since the last stamp: the failing Read still stamps T0+1min with a
  // one-minute interval and leaves no keys.
  EXPECT_EQ(ErrorOf([&] { vmstat.Read(); }), "Unable to open file " + path);
  EXPECT_EQ(vmstat.GetActualInterval(), minutes(1));
  EXPECT_EQ(vmstat.GetLastReadTime(), T0 + minutes(1));
  EXPECT_FALSE(vmstat.ContainsKey("pgpgin"));
}
