/*
 * Checks the disk I/O group against diskstats snapshots laid into a temporary host tree. For each
 * cycle it compares the result, then the records of the last cycle and the error log with what the
 * case expects. A table of cases drives most of it: each case builds a group with its own path,
 * field count, interval, whitelist, resource and partition switches and reduction, then runs its
 * steps in order. The helpers above the table build the expected per-device and summary records
 * from the "basic" scenario's t0-to-t1 differences. Separate tests cover the whitelist match, the
 * field count taken from the kernel release, and reduction type names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "support/GroupCycles.h"
#include "support/HostSnapshots.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/IOGroup.h"

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using GroupTest::Cycles;
using GroupTest::Record;
using nlohmann::json;
using System::Groups::IOGroup;
using TestSupport::HostSnapshots;
using TestSupport::LogCapture;

namespace {

// Root of the disk I/O scenarios; step names such as "basic/t0" resolve below it.
const std::filesystem::path DISK_IO = std::filesystem::path(DARNU_FIXTURES_DIR) / "groups" / "disk-io";
// A reduction type of "None" with threshold 0.0. The last test shows that "None", "none" and
// "NONE_AT_ALL" all leave the records untouched and log no reduction. An empty type goes through
// the reduction path but still changes nothing.
const std::pair<std::string, double> NO_REDUCTION{"None", 0.0};

// One device's record; counts, bytes and the wait are doubles, the weighted
// and service milliseconds integers.
json Disk(const std::string& name, double reads, double writes, double bytesRead, double bytesWritten,
          std::uint64_t weighted, std::uint64_t service, double wait, const std::string& newData,
          std::int64_t intervalMs = 60000) {
  // IO_Total is derived here as reads plus writes, e.g. 10 + 20 = 30 for sda, so the group must
  // report that sum alongside its parts.
  return Record("Disk_IO_By_Disk", intervalMs,
                {{"IO_Reads", reads},
                 {"IO_Writes", writes},
                 {"IO_Total", reads + writes},
                 {"Data_Reads", bytesRead},
                 {"Data_Writes", bytesWritten},
                 {"Weighted", weighted},
                 {"Service", service},
                 {"Wait", wait}},
                {{"Resource", name}, {"new_data", newData}});
}
// The summary carries no resource name and no total, weighted, service or wait figures, only the
// four sums.
json Summary(double reads, double writes, double bytesRead, double bytesWritten, const std::string& newData,
             std::int64_t intervalMs = 60000) {
  return Record("Disk_IO_Summary", intervalMs,
                {{"IO_Reads", reads}, {"IO_Writes", writes}, {"Data_Reads", bytesRead}, {"Data_Writes", bytesWritten}},
                {{"new_data", newData}});
}

// The devices of the "basic" scenario between t0 and t1 (sdb's read count
// wraps at 32 bits: 4294967290 to 5 is 10 reads; sda read 100 sectors).
json Sda(const std::string& newData = "true", std::int64_t intervalMs = 60000) {
  // 100 sectors read become 51200 bytes, i.e. 512 bytes per sector; likewise 200 sectors written
  // give 102400.
  return Disk("sda", 10, 20, 51200, 102400, 90, 50, 40, newData, intervalMs);
}
json Sda1() {
  return Disk("sda1", 4, 10, 20480, 51200, 20, 10, 14, "true");
}
json Sdb(std::int64_t intervalMs = 60000) {
  return Disk("sdb", 10, 0, 5120, 0, 1, 1, 1, "true", intervalMs);
}
json Nvme() {
  return Disk("nvme0n1p1", 2, 1, 2048, 1024, 2, 1, 2, "true");
}
// Whole disks only: sda and sdb.
json BasicSummary(std::int64_t intervalMs = 60000) {
  // Sums sda and sdb only: reads 10 + 10 = 20, writes 20 + 0 = 20, read bytes 51200 + 5120 = 56320
  // and written bytes 102400 + 0. Partitions stay out of it even when they get records of their
  // own.
  return Summary(20, 20, 56320, 102400, "true", intervalMs);
}

// Snapshots below the disk I/O fixtures.
using Step = TestSupport::HostStep;

// One table row; its fields follow the order of the brace lists in the table, so a new field must
// be added to every row in the same place.
struct Case {
  const char* reason;
  std::vector<Step> steps;
  std::vector<std::string> whitelist;
  bool resources;
  bool partitions;
  std::pair<std::string, double> reduceBy;
  // Number of fields per diskstats line the group accepts; lines with another count are rejected
  // and logged as FIELD_COUNT_ERROR.
  std::size_t fieldCount;
  // Group interval; with 0 ms the first cycle still stores its reading and the second returns an
  // error text instead of "true".
  boost::posix_time::time_duration interval;
  // Outcome of each step as RunSteps returns it: "true", "false" or an error message, one entry
  // per step.
  std::vector<std::string> results;
  // Records serialized after the last step only; earlier cycles are judged by their results alone.
  json lastCycle;
  std::vector<std::string> errors;  // "{diskstats}" stands for the file's path
};

// Builds count steps t0 to t(count-1) of one scenario, e.g. ("basic", 2) gives basic/t0 and
// basic/t1.
std::vector<Step> Snapshots(const std::string& scenario, int count) {
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    steps.push_back({scenario + "/t" + std::to_string(i)});
  }
  return steps;
}

// Concatenates times copies of lines, for cases where every cycle logs the same errors.
std::vector<std::string> Repeat(const std::vector<std::string>& lines, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) {
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

// "{diskstats}" is swapped for the case's own diskstats path before the log is compared.
const char* const FIELD_COUNT_ERROR = "Unexpected number of fields in {diskstats}";
const char* const NO_DISKS = "No disks matched whitelist for IOGroup";

// The kernel release the group's factory constructor sees.
using TestSupport::KernelRelease;

}  // namespace

TEST(IOGroup, Cycles) {
  // In the reduction row, sda moves 51200 + 102400 = 153600 bytes in 60 s, which is 2560 B/s or
  // 2.5 KB/s, above the 2.0 threshold. sda1 and nvme0n1p1 fall below it and fold into one
  // <Reduced_Partitions> record whose fields are sums: reads 4 + 2 = 6, writes 10 + 1 = 11, read
  // bytes 20480 + 2048 = 22528, wait 14 + 2 = 16. In the new-device row, the summary's 11 reads
  // are sda's 10 plus sdb's 1.
  const std::vector<Case> cases = {
      {"whitelist sd,NVME, partitions off: whole disks only, and the summary never counts partitions",
       Snapshots("basic", 2),
       {"sd", "NVME"},
       true,
       false,
       NO_REDUCTION,
       20,
       seconds(60),
       {"false", "true"},
       {Sda(), Sdb(), BasicSummary()},
       {}},
      {"partitions on: sda1 and nvme0n1p1 get records of their own; the summary is the same",
       Snapshots("basic", 2),
       {"sd", "NVME"},
       true,
       true,
       NO_REDUCTION,
       20,
       seconds(60),
       {"false", "true"},
       {Sda(), Sda1(), Sdb(), Nvme(), BasicSummary()},
       {}},
      {"resources off: the summary alone",
       Snapshots("basic", 2),
       {"sd", "NVME"},
       false,
       true,
       NO_REDUCTION,
       20,
       seconds(60),
       {"false", "true"},
       json::array({BasicSummary()}),
       {}},
      {"the first cycle only stores its reading",
       Snapshots("basic", 1),
       {"sd"},
       true,
       false,
       NO_REDUCTION,
       20,
       seconds(60),
       {"false"},
       json::array(),
       {}},
      {"18-field lines on a kernel that writes 18",
       Snapshots("fields-18", 2),
       {"sd", "NVME"},
       true,
       false,
       NO_REDUCTION,
       18,
       seconds(60),
       {"false", "true"},
       {Sda(), Sdb(), BasicSummary()},
       {}},
      {"only partitions whitelisted: the summary reports four zeros",
       Snapshots("basic", 2),
       {"sda1"},
       true,
       true,
       NO_REDUCTION,
       20,
       seconds(60),
       {"false", "true"},
       {Sda1(), Summary(0, 0, 0, 0, "true")},
       {}},
      {"a device count change loses one cycle; sdb, first seen in cycle 4, and every record after it are new data",
       Snapshots("new-device", 4),
       {"sd"},
       true,
       false,
       NO_REDUCTION,
       20,
       seconds(60),
       {"false", "true", "false", "true"},
       {Disk("sda", 10, 10, 10240, 10240, 2, 2, 2, "false"), Disk("sdb", 1, 0, 1024, 0, 0, 0, 0, "true"),
        Disk("sdc", 0, 0, 0, 0, 0, 0, 0, "true"), Summary(11, 10, 11264, 10240, "true")},
       {"IOGroup has new number of devices or partitions. Must read again before computing."}},
      {"a renamed device clears both readings: one cycle stores, the next reports again",
       {{"renamed/t0"}, {"renamed/t1"}, {"renamed/t2"}, {"renamed/t2"}},
       {"sd"},
       true,
       false,
       NO_REDUCTION,
       20,
       seconds(60),
       {"false", "false", "false", "true"},
       {Disk("sda", 0, 0, 0, 0, 0, 0, 0, "true"), Disk("sdc", 0, 0, 0, 0, 0, 0, 0, "true"),
        Summary(0, 0, 0, 0, "true")},
       {"IOGroup device mismatch. Recomputing stats for device changes."}},
      {"14-field lines where 20 are expected are all rejected",
       Snapshots("fields-14", 2),
       {"sd"},
       true,
       false,
       NO_REDUCTION,
       20,
       seconds(60),
       {"false", "false"},
       json::array(),
       Repeat({FIELD_COUNT_ERROR, FIELD_COUNT_ERROR, FIELD_COUNT_ERROR, FIELD_COUNT_ERROR, FIELD_COUNT_ERROR,
               FIELD_COUNT_ERROR, NO_DISKS},
              2)},
      {"a whitelist that matches nothing (a prefix only: da does not match sda)",
       Snapshots("basic", 2),
       {"xvd", "da"},
       true,
       false,
       NO_REDUCTION,
       20,
       seconds(60),
       {"false", "false"},
       json::array(),
       {NO_DISKS, NO_DISKS}},
      {"a 0 ms interval: the first cycle stores, the second fails",
       Snapshots("basic", 2),
       {"sd"},
       true,
       false,
       NO_REDUCTION,
       20,
       milliseconds(0),
       {"false", "Cannot have 0 duration intervals."},
       json::array(),
       {}},
      {"a cycle that reads no device: the next record's differences and interval both span two minutes",
       {{"basic/t0"}, {"", {"proc/diskstats"}}, {"basic/t1"}},
       {"sd", "NVME"},
       true,
       false,
       NO_REDUCTION,
       20,
       seconds(60),
       {"false", "false", "true"},
       {Sda("true", 120000), Sdb(120000), BasicSummary(120000)},
       {NO_DISKS}},
      {"reduced by the data rate, 2 KB/s: sda (2.5) passes, sdb stays alone, the quiet partitions fold",
       Snapshots("basic", 2),
       {"sd", "nvme"},
       true,
       true,
       {"Data_Total", 2.0},
       20,
       seconds(60),
       {"false", "true"},
       {Sda(), Disk("<Reduced_Partitions>", 6, 11, 22528, 52224, 22, 11, 16, "true"), Sdb(), BasicSummary()},
       {}},
  };

  // Each case gets a fresh, initially empty temporary tree, a new log capture and a new group, so
  // no reading carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TestSupport::TempDir temp;
    HostSnapshots host(temp, {});
    // The path goes straight to the constructor, so these cases need no XKT_FS_PREFIX.
    const std::string diskstats = host.File("proc/diskstats").string();
    LogCapture log(Common::Logging::warning);
    // The whitelist is filled after construction but before RunSteps lays the first snapshot, so
    // every cycle sees it.
    IOGroup group(diskstats, c.fieldCount, c.interval, "Disk_IO", "metrics", c.resources, c.partitions, c.reduceBy);
    for (const auto& name : c.whitelist) {
      group.AddNameToWhitelist(name);
    }

    EXPECT_EQ(GroupTest::RunSteps(group, host, DISK_IO, c.steps), c.results);
    EXPECT_EQ(GroupTest::Serialized(group).dump(1), c.lastCycle.dump(1));
    // Substitute turns "{diskstats}" in the expected texts into the absolute path the group logs.
    EXPECT_EQ(log.Texts(Common::Logging::error), GroupTest::Substitute(c.errors, {{"diskstats", diskstats}}));
  }
}

TEST(IOGroup, WhitelistIsACaseInsensitivePrefix) {
  TestSupport::TempDir temp;
  // Each line has 3 leading fields and 17 counters, 20 in all, matching the count given to the
  // constructor.
  const auto file = temp.Write("diskstats",
                               "   8 0 sda 1 0 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                               "   8 0 xsda 1 0 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
                               "\n"
                               "   8 0 SDB 1 0 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  LogCapture log(Common::Logging::debug);
  IOGroup group(file.string(), 20, seconds(60), "Disk_IO", "metrics", true, false, NO_REDUCTION);
  // "SD" matches sda and SDB regardless of case, but not xsda, because a device name must start
  // with it. The debug log therefore counts 2 processed devices.
  group.AddNameToWhitelist("SD");
  group.AddNameToWhitelist("");
  EXPECT_EQ(group.GetWhiteList(), std::vector<std::string>{"SD"}) << "an empty name is ignored";
  group.GatherStatistics();
  EXPECT_EQ(log.Texts(Common::Logging::debug),
            (std::vector<std::string>{"Device/Partition sda is on whitelist", "Device/Partition SDB is on whitelist",
                                      "2 IO Devices/Partitions processed."}));
  EXPECT_TRUE(log.Texts(Common::Logging::error).empty()) << "an empty line is skipped silently";
}

TEST(IOGroup, FieldCountComesFromTheKernelWhenNotGiven) {
  struct Kernel {
    const char* release;
    bool reads18Fields;
  };
  for (const auto& k : {Kernel{"4.19.0-26-amd64", true}, Kernel{"5.10.0-30-amd64", false}}) {
    SCOPED_TRACE(k.release);
    // Fakes the release for this scope; it must be in place before the group is constructed.
    KernelRelease release(k.release);
    TestSupport::TempDir temp;
    HostSnapshots host(temp, DISK_IO / "fields-18" / "t0");
    TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", host.Prefix());
    LogCapture log(Common::Logging::warning);
    IOGroup group(seconds(60), "Disk_IO", "metrics", true, false, NO_REDUCTION);
    group.AddNameToWhitelist("sd");
    group.GatherStatistics();
    EXPECT_EQ(log.Texts(Common::Logging::error).empty(), k.reads18Fields)
        << ::testing::PrintToString(log.Texts(Common::Logging::error));
  }
}

// The empty type takes the reduction path: it logs itself as unsupported, logs its 60 s interval,
// and reports 3 collected resources (sda, sda1, sdb) that are still 3 afterwards. Together with
// the summary that gives 4 records. Names starting with "none" in any case log none of this.
TEST(IOGroup, ReduceByNoneBuildsNoReductionAnEmptyNameAnIdleOne) {
  struct Name {
    std::string name;
    bool reduction;
  };
  for (const auto& n : std::vector<Name>{{"None", false}, {"none", false}, {"NONE_AT_ALL", false}, {"", true}}) {
    SCOPED_TRACE(n.name);
    TestSupport::TempDir temp;
    HostSnapshots host(temp, {});
    LogCapture log(Common::Logging::fine);
    Cycles cycles;
    IOGroup group(host.File("proc/diskstats").string(), 20, seconds(60), "Disk_IO", "metrics", true, true,
                  {n.name, 0.0});
    group.AddNameToWhitelist("sd");
    host.Lay(DISK_IO / "basic" / "t0");
    // The first cycle only stores the t0 reading; the second has differences to report.
    cycles.Run(group);
    host.Lay(DISK_IO / "basic" / "t1");
    EXPECT_EQ(cycles.Run(group), "true");
    EXPECT_EQ(log.Contains(Common::Logging::debug, "Unsupported Disk IO reduction: "), n.reduction);
    EXPECT_EQ(log.Contains(Common::Logging::fine, "Disk IO Reductions: actual interval value in seconds: 60"),
              n.reduction);
    EXPECT_EQ(log.Contains(Common::Logging::debug,
                           "Disk_IO_By_Disk collected resource count: 3 - resource count after reductions: 3"),
              n.reduction);
    EXPECT_EQ(group.GetMetrics().size(), 4u) << "a reduction without a type changes nothing";
  }
}
