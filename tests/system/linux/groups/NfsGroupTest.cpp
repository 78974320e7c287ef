// The "NFS" group over snapshots of /proc/net/rpc: which side is collected,
// the records of each cycle compared as JSON, and the lines it logs.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "support/ClockOverride.h"
#include "support/GroupCycles.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/NfsGroup.h"

using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using nlohmann::json;
using System::Groups::NfsGroup;
using TestSupport::ClockOverride;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

namespace {

namespace fs = std::filesystem;

// Each scenario's snapshot directory holds a proc/net/rpc tree with nfs, nfsd or both, which
// RpcTree::Lay copies from.
const fs::path FIXTURES = fs::path(DARNU_FIXTURES_DIR) / "groups" / "nfs";
// Every case's clock starts here and moves one minute per cycle, so a case spans at most two
// minutes and stays in one hour; the expected "false" new_data flags depend on that.
const auto START = time_from_string("2024-03-05 10:00:00");

// The client's columns in table order. Named() takes a prefix of this list, so these 17 names line
// up with the 17 values of CLIENT_DIFF and CLIENT_ZEROS.
const std::vector<std::string> CLIENT_NAMES = {"Read",    "Write",    "Commit", "SetAttr",  "FSInfo", "Access",
                                               "GetAttr", "Lookup",   "Remove", "Rename",   "Link",   "Symlink",
                                               "Create",  "Pathconf", "StatFS", "Readlink", "Readdir"};
// The server's 13 columns in emission order. The short-line case builds its server record by hand,
// because there the server reports only six of these, in another order.
const std::vector<std::string> SERVER_NAMES = {"Read",   "Write",  "Commit", "SetAttr", "Access",   "GetAttr", "Lookup",
                                               "Remove", "Rename", "Link",   "Create",  "Readlink", "Readdir"};

// A record whose metrics are the first values.size() names of the table.
json Named(const std::string& record, const std::vector<std::string>& names, std::int64_t intervalMs,
           const std::vector<std::uint64_t>& values, const std::string& newData = "true") {
  // Columns pairs each value with the name at the same position, so a shorter value list leaves
  // out the trailing names. The short client line's eight values stop at Lookup.
  return GroupTest::Record(record, intervalMs, GroupTest::Columns(names, values), {{"new_data", newData}});
}

// newData defaults to "true". Cases pass "false" for records from later cycles in the same hour,
// after EndCycle has lowered the flag.
json Client(std::int64_t intervalMs, const std::vector<std::uint64_t>& values, const std::string& newData = "true") {
  return Named("NFS_Client", CLIENT_NAMES, intervalMs, values, newData);
}
json Server(std::int64_t intervalMs, const std::vector<std::uint64_t>& values, const std::string& newData = "true") {
  return Named("NFS_Server", SERVER_NAMES, intervalMs, values, newData);
}

// Differences between the "both" scenario's two snapshots.
const std::vector<std::uint64_t> CLIENT_DIFF = {100, 50, 2, 1, 0, 10, 40, 7, 1, 3, 0, 0, 0, 0, 0, 0, 5};
const std::vector<std::uint64_t> SERVER_DIFF = {20, 8, 1, 0, 4, 30, 2, 0, 0, 0, 0, 0, 0};
// Zeros sized like the name tables: an unchanged non-zero reading still yields full records, with
// every column present.
const std::vector<std::uint64_t> CLIENT_ZEROS(17, 0);
const std::vector<std::uint64_t> SERVER_ZEROS(13, 0);

// The host's /proc/net/rpc below a temporary prefix. Each step lays one
// snapshot ("<scenario>/<tN>") over it: both files are removed, then those
// of the snapshot copied in.
class RpcTree {
 public:
  // The rpc directory exists before the first Lay, so copies into it succeed and Prefix can be
  // exported before the group is built.
  RpcTree() : m_dir(m_root.path() / "proc" / "net" / "rpc") { fs::create_directories(m_dir); }
  void Lay(const std::string& snapshot) const {
    // Both files go first because copy_file without overwrite options fails on an existing target.
    // A one-file snapshot must also leave the other file absent rather than stale. Removing a
    // missing path returns false and does not throw.
    fs::remove(m_dir / "nfs");
    fs::remove(m_dir / "nfsd");
    // Copies whatever the snapshot holds, so a client-only snapshot brings in nfs alone.
    for (const auto& entry : fs::directory_iterator(FIXTURES / snapshot / "proc" / "net" / "rpc")) {
      fs::copy_file(entry.path(), m_dir / entry.path().filename());
    }
  }
  // Exported as XKT_FS_PREFIX; the factory constructor looks for proc/net/rpc below it.
  std::string Prefix() const { return m_root.str(); }
  // The full path of nfs or nfsd, used to build the log texts the group is expected to print.
  std::string File(const char* name) const { return (m_dir / name).string(); }

 private:
  TempDir m_root;
  fs::path m_dir;
};

// The scheduler's end of a completed cycle: the new-data flag is raised
// only in a new UTC hour.
void EndCycle(NfsGroup& group, const boost::posix_time::ptime& now) {
  // The grid point of now decides whether this is a new hour, and the resulting flag shows as
  // new_data on the next cycle's records.
  group.SetNewData(group.IsNewHour(group.GetGridPoint(now)));
}

struct Case {
  const char* reason;
  std::vector<std::string> steps;  // one snapshot per cycle, a minute apart; the first is laid before construction
  std::vector<json> cycles;        // the records of each cycle
  std::vector<std::string> debug;  // every debug line of the group
  // Every expected error-level line. All cases expect none, since missing keys are logged at debug
  // level.
  std::vector<std::string> errors;
};

// "{nfs}" and "{nfsd}" stand for the paths of the two files.
std::vector<std::string> Substitute(const std::vector<std::string>& lines, const RpcTree& tree) {
  std::vector<std::string> out;
  for (std::string line : lines) {
    // The marks include their braces, so "{nfs}" never matches inside "{nfsd}" and the order of
    // the two names does not matter.
    for (const char* name : {"nfsd", "nfs"}) {
      const std::string mark = std::string("{") + name + "}";
      // Repeats until no mark is left, because one expected line names the same path twice.
      for (std::size_t at; (at = line.find(mark)) != std::string::npos;) {
        line.replace(at, mark.size(), tree.File(name));
      }
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(NfsGroup, CyclesOverSnapshots) {
  // A client line with 20 counters lacks collected indexes 21 to 29. The group logs one debug line
  // for each, in index order.
  const std::vector<std::string> nineMissing = {"NFS client collection: Collected index 21 was not found",
                                                "NFS client collection: Collected index 22 was not found",
                                                "NFS client collection: Collected index 23 was not found",
                                                "NFS client collection: Collected index 24 was not found",
                                                "NFS client collection: Collected index 25 was not found",
                                                "NFS client collection: Collected index 26 was not found",
                                                "NFS client collection: Collected index 27 was not found",
                                                "NFS client collection: Collected index 28 was not found",
                                                "NFS client collection: Collected index 29 was not found"};
  // In every case the first cycle yields an empty array, since no earlier reading exists to
  // difference against.
  const std::vector<Case> cases = {
      {"first cycle nothing; second: the 17 client metrics in table order, the server's in emission order",
       {"both/t0", "both/t1"},
       {json::array(), {Client(60000, CLIENT_DIFF), Server(60000, SERVER_DIFF)}},
       {},
       {}},
      {"unchanged non-zero counters: records of zeros every cycle; new_data false within the hour",
       {"both/t0", "both/t0", "both/t0"},
       {json::array(),
        {Client(60000, CLIENT_ZEROS), Server(60000, SERVER_ZEROS)},
        {Client(60000, CLIENT_ZEROS, "false"), Server(60000, SERVER_ZEROS, "false")}},
       {},
       {}},
      {"only the client file at construction: only NFS_Client, also once the server file appears",
       {"client-only/t0", "both/t1"},
       {json::array(), json::array({Client(60000, CLIENT_DIFF)})},
       {},
       {}},
      {"every collected counter zero (an uncollected one counting): no record",
       {"all-zero/t0", "all-zero/t1"},
       {json::array(), json::array()},
       {},
       {}},
      {"20-counter lines: Read to Lookup and nine debug lines; the short server line is silent",
       {"short/t0", "short/t1"},
       {json::array(),
        {Client(60000, {100, 50, 2, 1, 0, 10, 40, 7}),
         GroupTest::Record(
             "NFS_Server", 60000,
             {{"Commit", 1u}, {"Access", 4u}, {"GetAttr", 30u}, {"Lookup", 2u}, {"Link", 0u}, {"Create", 0u}},
             {{"new_data", "true"}})}},
       nineMissing,
       {}},
      {"a changed counter count: nothing that cycle, records again the next",
       {"count-change/t0", "count-change/t1", "count-change/t2"},
       {json::array(), json::array(),
        json::array({Client(60000, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "false")})},
       {},
       {}},
      {"counters that went down: Read wraps at 32 bits, Write at 64 bits",
       {"counter-goes-down/t0", "counter-goes-down/t1"},
       {json::array(),
        json::array({Client(60000, {10, 18446744068709551715ull, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})})},
       {},
       {}},
      {"no proc4/proc4ops line in between: the records span both minutes since the last good reading",
       {"both/t0", "missing-line/t0", "both/t1"},
       {json::array(), json::array(), {Client(120000, CLIENT_DIFF, "false"), Server(120000, SERVER_DIFF, "false")}},
       {"Failure to read values from {nfs} for NFS client collection. Reason: The requested key 'proc4' does not "
        "exist in the file {nfs}",
        "Failure to read values from {nfsd} for NFS server collection. Reason: The requested key 'proc4ops' does not "
        "exist in the file {nfsd}"},
       {}},
  };

  // Each case builds its own tree, prefix, clock and log capture, and all are destroyed at the end
  // of the iteration, so nothing carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    RpcTree tree;
    // Set before the group is built, because the factory constructor resolves its paths from this
    // variable.
    ScopedEnv prefix("XKT_FS_PREFIX", tree.Prefix());
    ClockOverride clock(START);
    LogCapture log(Common::Logging::debug);

    // Laid before construction: the files present now decide which sides the group collects for
    // its whole life. The client-only case and NeitherFileAtConstructionSendsNothingEver both show
    // this.
    tree.Lay(c.steps[0]);
    // The factory's constructor, so the file-system prefix is honoured.
    NfsGroup group(seconds(60), "NFS", "metrics", false);
    std::vector<json> cycles;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Set rather than Advance, so cycle i reads START plus i minutes. That is why intervals are
      // 60000 ms, or 120000 when a bad reading sits in between.
      clock.Set(START + minutes(static_cast<long>(i)));
      if (i > 0) {
        tree.Lay(c.steps[i]);
      }
      group.GatherStatistics();
      // Succeeds even in cycles that produce no records.
      EXPECT_TRUE(group.DoCalculations());
      json records = json::array();
      // An empty array after Serialize means no record was produced that cycle.
      group.Serialize(records);
      cycles.push_back(records);
      // Runs after serialising, as the scheduler does, so the flag set here only affects the next
      // cycle.
      EndCycle(group, clock.Utc());
    }
    // Dumps the actual cycles on mismatch, one level of indentation per nesting.
    EXPECT_EQ(cycles, c.cycles) << json(cycles).dump(1);

    // Lines about the environment are dropped; the placeholders are resolved against this case's
    // own tree.
    EXPECT_EQ(GroupTest::WithoutEnvironmentLines(log.Texts(Common::Logging::debug)), Substitute(c.debug, tree));
    EXPECT_EQ(log.Texts(Common::Logging::error), c.errors);
  }
}

TEST(NfsGroup, UnreadableFileLogsAndTheNextReadingSpansTheGap) {
  RpcTree tree;
  ClockOverride clock(START);
  LogCapture log(Common::Logging::error);
  tree.Lay("both/t0");
  // The directory-taking constructor needs no prefix. Both files exist at this point, so both
  // sides are collected.
  NfsGroup group(fs::path(tree.File("nfs")).parent_path().string(), seconds(60), "NFS", "metrics", false);

  group.GatherStatistics();
  // Stores the first reading only, with no records.
  EXPECT_TRUE(group.DoCalculations());

  // The client file goes away for a minute; a directory in the server
  // file's place opens but cannot be read.
  clock.Advance(minutes(1));
  fs::remove(tree.File("nfs"));
  fs::remove(tree.File("nfsd"));
  fs::create_directory(tree.File("nfsd"));
  group.GatherStatistics();
  EXPECT_TRUE(group.DoCalculations());
  // Neither side could be read, so there are no records and no new baseline.
  EXPECT_TRUE(group.GetMetrics().empty());
  const std::string unable = " for reading.";
  // One error per failed side, client first. Each names the path twice.
  EXPECT_EQ(log.Texts(Common::Logging::error),
            (std::vector<std::string>{
                "Failure to read " + tree.File("nfs") + " for NFS client collection. Reason: Unable to open file " +
                    tree.File("nfs") + unable,
                "Failure to read " + tree.File("nfsd") + " for NFS server collection. Reason: Unable to open file " +
                    tree.File("nfsd") + unable}));

  clock.Advance(minutes(1));
  fs::remove(tree.File("nfsd"));
  tree.Lay("both/t1");
  group.GatherStatistics();
  EXPECT_TRUE(group.DoCalculations());
  json records = json::array();
  group.Serialize(records);
  // Both sides difference against the first reading, so the interval is 120000 ms and the values
  // equal the t0 to t1 differences.
  EXPECT_EQ(records, json({Client(120000, CLIENT_DIFF), Server(120000, SERVER_DIFF)})) << records.dump(1);
}

TEST(NfsGroup, NeitherFileAtConstructionSendsNothingEver) {
  RpcTree tree;
  // Built over an empty directory, so no side is chosen, and files laid afterwards are never
  // collected.
  NfsGroup group(fs::path(tree.File("nfs")).parent_path().string(), seconds(60), "NFS", "metrics", false);
  tree.Lay("both/t0");
  // The second pass proves that even a real t0 to t1 change yields nothing.
  for (int i = 0; i < 2; ++i) {
    group.GatherStatistics();
    EXPECT_TRUE(group.DoCalculations());
    EXPECT_TRUE(group.GetMetrics().empty());
    tree.Lay("both/t1");
  }
}
