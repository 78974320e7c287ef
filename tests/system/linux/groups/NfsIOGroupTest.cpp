// The "NFS_IO" group over snapshots of /proc/self/mountstats: the records of
// each cycle compared as JSON, and the lines it logs.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "support/ClockOverride.h"
#include "support/GroupCycles.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/NfsIOGroup.h"

using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using nlohmann::json;
using System::Groups::NfsIOGroup;
using System::Proc::Mount::MountPointOpStatistic;
using TestSupport::ClockOverride;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

namespace {

namespace fs = std::filesystem;

// Each scenario's snapshot directory holds a proc/self/mountstats file.
const fs::path FIXTURES = fs::path(DARNU_FIXTURES_DIR) / "groups" / "nfs-io";
// Cycles run one minute apart from here, so all cycles of a case fall within one hour.
const auto START = time_from_string("2024-03-05 10:00:00");

// Eight columns per record, in this order; FILER1_DIFF and ZEROS line up with them.
const std::vector<std::string> METRIC_NAMES = {
    "IO_Reads",  "Data_Reads",  "Read_Round_Trip_Time",  "Read_Execution_Time",
    "IO_Writes", "Data_Writes", "Write_Round_Trip_Time", "Write_Execution_Time"};

json Record(const std::string& name, std::int64_t intervalMs, const std::vector<std::uint64_t>& values,
            const GroupTest::Properties& properties) {
  return GroupTest::Record(name, intervalMs, GroupTest::Columns(METRIC_NAMES, values), properties);
}
json Mount(const std::string& device, std::int64_t intervalMs, const std::vector<std::uint64_t>& values,
           const std::string& newData = "true") {
  // A per-mount record names its device as Resource, so two mounts of one export share a Resource
  // value.
  return Record("NFS_IO_By_Mount", intervalMs, values, {{"Resource", device}, {"new_data", newData}});
}
json Summary(std::int64_t intervalMs, const std::vector<std::uint64_t>& values, const std::string& newData = "true") {
  // The summary carries no Resource. Its values are column sums over the reported mounts: in
  // kernel-notes, 200 = 100 + 100 and 13139200 = 6569600 + 6569600.
  return Record("NFS_IO_Summary", intervalMs, values, {{"new_data", newData}});
}

const char* const FILER1 = "filer1:/export/data";
// filer1's READ and WRITE between the one-mount snapshots t0 and t1; the
// bytes are those sent plus those received.
const std::vector<std::uint64_t> FILER1_DIFF = {100, 6569600, 100, 110, 50, 3280200, 200, 210};
// The values of a mount whose counters did not change, which is still reported with every column.
const std::vector<std::uint64_t> ZEROS(8, 0);

// The scheduler's end of a completed cycle: the new-data flag is raised
// only in a new UTC hour.
void EndCycle(NfsIOGroup& group, const boost::posix_time::ptime& now) {
  // The grid point of now decides whether this is a new hour; the flag appears as new_data on the
  // next cycle's records.
  group.SetNewData(group.IsNewHour(group.GetGridPoint(now)));
}

struct Case {
  const char* reason;
  std::vector<std::string> steps;  // snapshot of each cycle, a minute apart
  // Passed as the constructor's last argument. When false, per-mount records are dropped and only
  // the summary is stored, hence "Stored 1".
  bool resources;
  std::vector<json> cycles;        // the records of each cycle
  std::vector<std::string> debug;  // every debug line of the group
};

}  // namespace

TEST(NfsIOGroup, CyclesOverSnapshots) {
  // Completes a line that begins with the instance name: a remounted export is new and is reported
  // only from its second reading.
  const std::string noPrevious = "' did not have a previous snapshot, no values were streamed for this mount point";
  // Logged in each differencing cycle but not at the first reading, as the expected lines place it
  // after the second and third counts. Skipped mounts add nothing to the summary.
  const std::string noWrite =
      "Failed to find required operation values for NFS mount: filer2:/export/home. Reason: WRITE was not found";
  const std::string nfsdNoRead =
      "Failed to find required operation values for NFS mount: nfsd. Reason: READ was not found";
  // Logged at debug level on every reading. The odd row ends the section without failing the file.
  const std::string oddRow =
      "Mountstats parse - end of the operation statistics of /home at a line that is not an operation: "
      "\t       BOGUS: 1 2 three. Reason: Failed to convert value 'three' to unsigned 64-bit integer.";
  // In the rollover case every counter drops by FILER1_DIFF, giving 4294967295 minus it, e.g.
  // 4294967195 for 100. Data_Reads is 8583364990 = 2 × 4294967295 − 6569600, because sent and
  // received bytes each wrap before being summed.
  const std::vector<Case> cases = {
      {"no NFS mounts: the count 0 every cycle and no record",
       {"no-mounts/t0", "no-mounts/t0"},
       true,
       {json::array(), json::array()},
       {"Collected 0 NFS mount points.", "Collected 0 NFS mount points."}},
      {"one mount: nothing, then its record named by the device and the summary",
       {"one-mount/t0", "one-mount/t1"},
       true,
       {json::array(), {Mount(FILER1, 60000, FILER1_DIFF), Summary(60000, FILER1_DIFF)}},
       {"Collected 1 NFS mount points.", "Collected 1 NFS mount points.", "Stored 2 NFS IO messages to serialize."}},
      {"resources off: the summary alone",
       {"one-mount/t0", "one-mount/t1", "one-mount/t1"},
       false,
       {json::array(), json::array({Summary(60000, FILER1_DIFF)}), json::array({Summary(60000, ZEROS, "false")})},
       {"Collected 1 NFS mount points.", "Collected 1 NFS mount points.", "Stored 1 NFS IO messages to serialize.",
        "Collected 1 NFS mount points.", "Stored 1 NFS IO messages to serialize."}},
      {"a mount without WRITE and one without statistics are skipped with their lines, the summary still sent; "
       "the remounted export reports a cycle later, as a new resource",
       {"mixed/t0", "mixed/t1", "mixed/t1"},
       true,
       {json::array(),
        {Mount(FILER1, 60000, FILER1_DIFF), Summary(60000, FILER1_DIFF)},
        {Mount("nas:/vol/archive", 60000, ZEROS), Mount(FILER1, 60000, ZEROS), Summary(60000, ZEROS)}},
       {"Collected 4 NFS mount points.", "Collected 4 NFS mount points.",
        "NFS IO instance 'nas:/vol/archive" + noPrevious, noWrite, nfsdNoRead, "Stored 2 NFS IO messages to serialize.",
        "Collected 4 NFS mount points.", noWrite, nfsdNoRead, "Stored 3 NFS IO messages to serialize."}},
      {"one export mounted twice: two records sharing its name",
       {"same-device-twice/t0", "same-device-twice/t1"},
       true,
       {json::array(), {Mount(FILER1, 60000, FILER1_DIFF), Mount(FILER1, 60000, ZEROS), Summary(60000, FILER1_DIFF)}},
       {"Collected 2 NFS mount points.", "Collected 2 NFS mount points.", "Stored 3 NFS IO messages to serialize."}},
      {"a reading without mounts in between: the records span both minutes since the reading they difference",
       {"one-mount/t0", "no-mounts/t0", "one-mount/t1"},
       true,
       {json::array(), json::array(), {Mount(FILER1, 120000, FILER1_DIFF), Summary(120000, FILER1_DIFF)}},
       {"Collected 1 NFS mount points.", "Collected 0 NFS mount points.", "Collected 1 NFS mount points.",
        "Stored 2 NFS IO messages to serialize."}},
      {"a kernel note after an NFS block and rows that are no operations end their sections only: both mounts "
       "are reported, with a debug line for the odd row and no error",
       {"kernel-notes/t0", "kernel-notes/t1"},
       true,
       {json::array(),
        {Mount("filer2:/export/home", 60000, FILER1_DIFF), Mount(FILER1, 60000, FILER1_DIFF),
         Summary(60000, {200, 13139200, 200, 220, 100, 6560400, 400, 420})}},
       {oddRow, "Collected 2 NFS mount points.", oddRow, "Collected 2 NFS mount points.",
        "Stored 3 NFS IO messages to serialize."}},
      {"counters that went down: the rollover difference",
       {"one-mount/t1", "one-mount/t0"},
       true,
       {json::array(),
        {Mount(FILER1, 60000,
               {4294967195, 8583364990, 4294967195, 4294967185, 4294967245, 8586654390, 4294967095, 4294967085}),
         Summary(60000,
                 {4294967195, 8583364990, 4294967195, 4294967185, 4294967245, 8586654390, 4294967095, 4294967085})}},
       {"Collected 1 NFS mount points.", "Collected 1 NFS mount points.", "Stored 2 NFS IO messages to serialize."}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir root;
    const fs::path file = root.path() / "proc" / "self" / "mountstats";
    fs::create_directories(file.parent_path());
    // Exported before construction, because the factory constructor resolves the mountstats path
    // from it.
    ScopedEnv prefix("XKT_FS_PREFIX", root.str());
    ClockOverride clock(START);
    LogCapture log(Common::Logging::debug);

    // The factory's constructor, so the file-system prefix is honoured.
    NfsIOGroup group(seconds(60), "NFS_IO", "metrics", c.resources);
    std::vector<json> cycles;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      clock.Set(START + minutes(static_cast<long>(i)));
      // Each cycle lays its snapshot at the same path, so overwriting is needed from the second
      // cycle on.
      fs::copy_file(FIXTURES / c.steps[i] / "proc" / "self" / "mountstats", file, fs::copy_options::overwrite_existing);
      group.GatherStatistics();
      EXPECT_TRUE(group.DoCalculations());
      json records = json::array();
      group.Serialize(records);
      cycles.push_back(records);
      // Runs after serialising, so the flag set here only affects the next cycle's records.
      EndCycle(group, clock.Utc());
    }
    EXPECT_EQ(cycles, c.cycles) << json(cycles).dump(1);
    EXPECT_EQ(GroupTest::WithoutEnvironmentLines(log.Texts(Common::Logging::debug)), c.debug);
    // No case logs an error, including those with skipped mounts and odd rows.
    EXPECT_TRUE(log.Texts(Common::Logging::error).empty());
  }
}

TEST(NfsIOGroup, UnreadableFileLogsAndSendsNothing) {
  TempDir root;
  const fs::path file = root.path() / "mountstats";
  ClockOverride clock(START);
  LogCapture log(Common::Logging::error);
  // The file-taking constructor needs no prefix, and the file may be missing when the group is
  // built.
  NfsIOGroup group(file.string(), seconds(60), "NFS_IO", "metrics", true);
  const std::string prefix = "Failure to read " + file.string() + " for NFS IO collection. Reason: ";

  fs::copy_file(FIXTURES / "one-mount" / "t0" / "proc" / "self" / "mountstats", file);
  group.GatherStatistics();
  EXPECT_TRUE(group.DoCalculations());

  clock.Advance(minutes(1));
  // With the file gone the open fails: one error, and no records that cycle.
  fs::remove(file);
  group.GatherStatistics();
  EXPECT_TRUE(group.DoCalculations());
  EXPECT_TRUE(group.GetMetrics().empty());
  EXPECT_EQ(log.Texts(Common::Logging::error),
            (std::vector<std::string>{prefix + "Unable to open file " + file.string() + " for reading."}));

  // The next good reading is differenced against the last good one, over
  // the whole time since it.
  clock.Advance(minutes(1));
  // The interval is 120000 ms because the failed reading did not replace the stored baseline.
  fs::copy_file(FIXTURES / "one-mount" / "t1" / "proc" / "self" / "mountstats", file,
                fs::copy_options::overwrite_existing);
  group.GatherStatistics();
  EXPECT_TRUE(group.DoCalculations());
  json records = json::array();
  group.Serialize(records);
  EXPECT_EQ(records, json({Mount(FILER1, 120000, FILER1_DIFF), Summary(120000, FILER1_DIFF)})) << records.dump(1);
}

TEST(NfsIOGroup, OperationDifferencesCarryTheCurrentNameAndAnErrorCount) {
  MountPointOpStatistic previous;
  previous.SetName("READ");
  previous.SetOperationCount(10);
  previous.SetRPCTransmissions(11);
  previous.SetTimeouts(1);
  previous.SetSentBytes(100);
  previous.SetReceivedBytes(200);
  previous.SetQueueTime(5);
  previous.SetRoundTripTime(6);
  previous.SetExecutionTime(7);
  // Starts as a copy, then changes every counter, so each expected value below is a plain
  // difference.
  MountPointOpStatistic current = previous;
  current.SetName("READ-now");
  current.SetOperationCount(15);
  current.SetRPCTransmissions(17);
  current.SetTimeouts(0);  // went down: wraps at 32 bits
  current.SetSentBytes(150);
  current.SetReceivedBytes(260);
  current.SetQueueTime(12);
  current.SetRoundTripTime(14);
  current.SetExecutionTime(16);

  // The result's name comes from the current reading, not the previous one.
  const MountPointOpStatistic diff = System::Groups::ComputeOpDiffs(current, previous);
  EXPECT_EQ(diff.GetName(), "READ-now");
  // Plain differences: 15 − 10 = 5, 17 − 11 = 6, 150 − 100 = 50, 260 − 200 = 60, 12 − 5 = 7, 14 −
  // 6 = 8, 16 − 7 = 9.
  EXPECT_EQ(diff.GetOperationCount(), 5u);
  EXPECT_EQ(diff.GetRPCTransmissions(), 6u);
  // The rollover is the 32-bit maximum minus previous plus current: 4294967295 − 1 + 0 =
  // 4294967294.
  EXPECT_EQ(diff.GetTimeouts(), 4294967294u);
  EXPECT_EQ(diff.GetSentBytes(), 50u);
  EXPECT_EQ(diff.GetReceivedBytes(), 60u);
  EXPECT_EQ(diff.GetQueueTime(), 7u);
  EXPECT_EQ(diff.GetRoundTripTime(), 8u);
  EXPECT_EQ(diff.GetExecutionTime(), 9u);
  EXPECT_TRUE(diff.HasErrors()) << "even when neither reading carried an error count";
  // The count is present but zero, because neither reading set one.
  EXPECT_EQ(diff.GetErrors(), 0u);
}
