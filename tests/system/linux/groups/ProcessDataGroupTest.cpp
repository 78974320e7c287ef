// The process data group's readings and records over fixture snapshots of
// /proc, its construction per workload type, and one pass over the real
// /proc.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "common/logging/Log.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "system/linux/groups/ProcessDataFixture.h"

using Common::Config::Collection::ProcessDataConfig;
using Common::Config::Collection::SortType;
using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::warning;
using Common::Metrics::Reduction::ReductionType;
using System::Groups::ProcessDataGroup;
using System::Groups::RawData;
using TestSupport::LogCapture;
using namespace ProcessDataTest;

namespace {

const boost::posix_time::time_duration INTERVAL = boost::posix_time::seconds(60);

// This caps results at 3 and sets the full-command flag and sort method. All other settings keep
// their defaults.
ProcessDataConfig Settings(bool fullCommand, SortType sort = SortType::TotalCPUTime) {
  ProcessDataConfig settings;
  settings.SetCollectFullCommand(fullCommand);
  settings.SetSortMethod(sort);
  settings.SetMaxResults(3);
  return settings;
}

// The fake host's systemd root is a directory under the test's temporary tree, so no real systemd
// state is read.
std::unique_ptr<ProcessDataGroup> MakeGroup(const Host& host, const ProcessDataConfig& settings) {
  return std::make_unique<ProcessDataGroup>(INTERVAL, "Process_Data", "metrics", false, settings,
                                            FakeHost(host.Dir().path() / "systemd"));
}

// The login of the user running the test, "N/A" when it has none.
std::string LoginOfThisUser() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return "N/A";
  }
  return found->pw_name;
}

}  // namespace

// Three cycles: the first sends nothing, the second's records match the
// golden files (with and without full command lines), the third sees a
// process's kernel ticks go down: another process that got its id and start
// tick, not a wrapped counter.
TEST(ProcessDataGroup, ThreeCyclesOverSnapshots) {
  // Each flag gets its own Host and group, since the two runs compare against different golden
  // files.
  for (const bool fullCommand : {false, true}) {
    SCOPED_TRACE(fullCommand ? "full command on" : "full command off");
    Host host;
    LogCapture log(debug);
    auto group = MakeGroup(host, Settings(fullCommand));

    // The first Step does not advance the clock. Later Steps each move it one minute.
    host.Step("t0");
    group->GatherStatistics();
    // DoCalculations reports success even though the first reading has nothing to compare against.
    EXPECT_TRUE(group->DoCalculations());
    EXPECT_TRUE(group->GetMetrics().empty()) << "the first cycle only reads";
    EXPECT_TRUE(group->GetProcessData().empty());
    // EndCycle sets new_data from whether the cycle's grid point opens a new hour. The next
    // cycle's first process record is then expected to carry "true".
    EndCycle(*group, host.Clock().Utc());

    // Clearing the log keeps each cycle's checks from matching earlier lines.
    log.Clear();
    host.Step("t1");
    group->GatherStatistics();
    const json processData = CanonicalProcessRecords(RecordsJson(group->GetProcessData()), "true");
    ExpectGolden({{"processData", processData}, {"metrics", RecordsJson(group->GetMetrics())}},
                 fullCommand ? "cycle2-full-command" : "cycle2");
    const std::string proc = host.Proc().string();
    // Process 77 has no io file. The other two lines come from io files that lack a field.
    EXPECT_TRUE(log.Contains(debug, proc + "/77/io does not exist."));
    EXPECT_TRUE(log.Contains(debug, "Could not gather IO data.Reason: Unable to find syscr in ProcPidIO."));
    EXPECT_TRUE(log.Contains(debug, "Could not gather IO data.Reason: Unable to find write_bytes in ProcPidIO."));
    EXPECT_TRUE(log.Texts(warning).empty()) << "no counter went down";
    EndCycle(*group, host.Clock().Utc());

    log.Clear();
    host.Step("t2");
    group->GatherStatistics();
    EXPECT_TRUE(log.Texts(warning).empty()) << ::testing::PrintToString(log.Texts(warning));
    // A counter going down is a debug line, not a warning. Process 12 is treated as a new process.
    EXPECT_TRUE(log.Contains(debug, "Counters of process worker(12) went down: counted as a new process"));
    const json records = RecordsJson(group->GetProcessData());
    ASSERT_NE(RecordOfPid(records, "12"), nullptr);
    // The whole totals are reported at 100 ticks/s, or 10 ms per tick. 900 system ticks become
    // 9000 ms and 2200 user ticks 22000 ms.
    EXPECT_EQ(*MetricOf(*RecordOfPid(records, "12"), "System"), 900 * 10.0) << "its whole total";
    EXPECT_EQ(*MetricOf(*RecordOfPid(records, "12"), "User"), 2200 * 10.0);
  }
}

// A process id taken again within the same second, counters that went down
// under the same id and start tick, and names changed by an exec, between
// two readings (tests/fixtures/groups/process-data/reused-ids).
TEST(ProcessDataGroup, ReusedIdsAndRenamedProcesses) {
  struct Row {
    const char* reason;
    std::string pid;
    std::string fullCommand;
    double userMs, systemMs;
    std::uint64_t pio, reads;
    bool wentDown;  // the debug line names it
  };
  const std::vector<Row> rows = {
      {"the id taken again in the same second, another start tick: a new process", "500", "job --second", 30, 10, 2, 0,
       false},
      {"user ticks went down: a new process, not a wrapped counter", "600", "worker --b", 500, 1200, 20, 4096, true},
      {"read bytes went down: a new process", "650", "reader --b", 200, 200, 20, 4096, true},
      {"renamed by an exec: the command line is read again, the counters go on", "700", "runner --job 7", 100, 20, 4, 0,
       false},
      {"the same name: the command line read at first sight stays", "800", "steady --a", 500, 100, 2, 0, false},
  };
  Host host("reused-ids");
  LogCapture log(debug);
  auto group = MakeGroup(host, Settings(true));
  host.Step("t0");
  group->GatherStatistics();
  // The begin times are kept per pid so the second reading can be compared with the first.
  std::map<std::string, boost::posix_time::ptime> firstStart;
  for (const RawData& entry : group->GetLastReading()) {
    firstStart[entry.ProcessID] = entry.BeginTime;
  }
  host.Step("t1");
  group->GatherStatistics();
  // Process 500 in t1 is another process with its own start tick. Its BeginTime equals the first
  // one's because both fall in the same second, so BeginTime alone cannot tell them apart.
  for (const RawData& entry : group->GetLastReading()) {
    if (entry.ProcessID == "500") {
      EXPECT_EQ(entry.BeginTime, firstStart["500"]) << "both start in the same second";
    }
  }

  EXPECT_TRUE(log.Texts(warning).empty()) << ::testing::PrintToString(log.Texts(warning));
  const json records = RecordsJson(group->GetProcessData());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const json* record = RecordOfPid(records, row.pid);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(PropertyOf(*record, "Full_Command"), row.fullCommand);
    EXPECT_EQ(*MetricOf(*record, "User"), row.userMs);
    EXPECT_EQ(*MetricOf(*record, "System"), row.systemMs);
    EXPECT_EQ(*MetricOf(*record, "PIO"), row.pio);
    EXPECT_EQ(*MetricOf(*record, "Reads"), row.reads);
    // The expected line uses the record's current Command. A renamed process is therefore named by
    // its new name.
    const std::string line = "Counters of process " + PropertyOf(*record, "Command") + "(" + row.pid +
                             ") went down: counted as a new process";
    EXPECT_EQ(log.Contains(debug, line), row.wentDown) << line;
  }
  // Whether counted as a delta or as a new process's whole total, no User or System value exceeds
  // the 60 s interval.
  for (const auto& record : records) {
    for (const char* name : {"User", "System"}) {
      EXPECT_LE(MetricOf(record, name)->get<double>(), 60000.0) << "no more than the interval: " << record.dump();
    }
  }
}

TEST(ProcessDataGroup, ContainerMapAndLogLinesPerCycle) {
  Host host;
  LogCapture log(debug);
  System::Groups::ProcessDataHost fake = FakeHost(host.Dir().path() / "systemd");
  // NoContainerMap replaces the fake map, so the empty-map line is expected once per
  // GatherStatistics.
  fake.containerMap = System::Groups::NoContainerMap;
  ProcessDataGroup group(INTERVAL, "Process_Data", "metrics", false, Settings(false), fake);
  const std::string empty = "The process ID/container ID map is empty.  Process data will not include container IDs.";
  for (const char* step : {"t0", "t1"}) {
    host.Step(step);
    group.GatherStatistics();
  }
  // Two cycles produce two empty-map lines, and no record gets a CID.
  EXPECT_EQ(log.Count(debug, empty), 2U);
  for (const auto& record : RecordsJson(group.GetProcessData())) {
    EXPECT_EQ(PropertyOf(record, "CID"), "");
  }
  EXPECT_EQ(log.Count(debug, "Environment variable 'XKT_FS_PREFIX' value: " + host.Dir().str()), 2U)
      << "the prefix is read once per cycle";
  // The start time logged on the next line is START less 100000 s, that is 27 h 46 min 40 s
  // earlier.
  EXPECT_TRUE(log.Contains(debug, "System uptime: 100000 seconds"));
  EXPECT_TRUE(log.Contains(debug, "System start time: 2024-Mar-04 06:13:20"));
  EXPECT_TRUE(log.Contains(debug, "Started login id to user name caching."));
}

// The default container map is the discovery over the host's cgroup trees:
// a copy of the cgroup fixture tree with two processes laid over it, 100
// (listed in container aaa111's tasks file) and 400 (listed nowhere).
TEST(ProcessDataGroup, DiscoveredContainerOfListedTasks) {
  // The files are copied directly instead of through Step. The cgroup host tree comes first, then
  // the scenario's t0 tree is laid over it.
  Host host("containers");
  host.Dir().CopyTree(fs::path(DARNU_FIXTURES_DIR) / "cgroup" / "host", ".");
  host.Dir().CopyTree(FIXTURES / "containers" / "t0", ".");
  LogCapture log(debug);
  System::Groups::ProcessDataHost real = FakeHost(host.Dir().path() / "systemd");
  // A default-built ProcessDataHost supplies the discovering container map, replacing the fake
  // one.
  real.containerMap = System::Groups::ProcessDataHost().containerMap;
  ProcessDataGroup group(INTERVAL, "Process_Data", "metrics", false, Settings(false), real);
  group.GatherStatistics();
  // Without Step the clock does not move, so it is advanced here to put a minute between the
  // readings.
  host.Clock().Advance(boost::posix_time::minutes(1));
  group.GatherStatistics();

  const json records = RecordsJson(group.GetProcessData());
  const json* listed = RecordOfPid(records, "100");
  const json* unlisted = RecordOfPid(records, "400");
  ASSERT_NE(listed, nullptr) << records.dump();
  ASSERT_NE(unlisted, nullptr) << records.dump();
  EXPECT_EQ(PropertyOf(*listed, "CID"), "aaa111");
  for (const auto& pair : (*unlisted)["properties"]) {
    EXPECT_NE(pair[0], "CID") << "no entry, no property";
  }
  std::vector<std::string> names;
  for (const auto& pair : (*listed)["properties"]) {
    names.push_back(pair[0]);
  }
  // Full_Command is missing because Settings(false) turns full command lines off. CID appears only
  // for the listed process.
  EXPECT_EQ(names, (std::vector<std::string>{"Start_Time", "Command", "GID", "ID", "Login", "PID", "PPID", "CID",
                                             "new_data"}));
  // Discovery found a container, so the empty-map line never appears.
  EXPECT_EQ(log.Count(debug, "The process ID/container ID map is empty.  Process data will not include container IDs."),
            0U);
}

// Which I/O metrics a process record carries and what they hold.
TEST(ProcessDataGroup, IOCounters) {
  struct Row {
    const char* reason;
    std::string pid;
    std::vector<std::uint64_t> io;  // PIO, PIO_Total, Reads, Reads_Total, Writes, Writes_Total
  };
  const std::vector<Row> rows = {
      {"a bad value drops every counter: the totals stay, the interval counts nothing",
       "12",
       {0, 600, 0, 65536, 0, 32768}},
      {"no write_bytes: that total stays, the others advance", "4242", {3, 13, 4096, 4096, 0, 4096}},
      {"a new process without an io file keeps 0", "77", {0, 0, 0, 0, 0, 0}},
      {"a new process reports its totals", "300", {10, 10, 0, 0, 4096, 4096}},
      {"a known process whose io file vanished keeps its totals", "1", {0, 150, 0, 4096, 0, 8192}},
  };
  Host host;
  LogCapture log(debug);
  auto group = MakeGroup(host, Settings(false));
  host.Step("t0");
  group->GatherStatistics();
  host.Step("t1");
  // Removing pid 1's io file between readings gives the case of a known process whose io file
  // vanished.
  std::filesystem::remove(host.Proc() / "1" / "io");
  group->GatherStatistics();
  const json records = RecordsJson(group->GetProcessData());
  const std::vector<std::string> names = {"PIO", "PIO_Total", "Reads", "Reads_Total", "Writes", "Writes_Total"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const json* record = RecordOfPid(records, row.pid);
    ASSERT_NE(record, nullptr);
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_NE(MetricOf(*record, names[i]), nullptr) << names[i];
      EXPECT_EQ(*MetricOf(*record, names[i]), row.io[i]) << names[i];
    }
  }
  // Totals that could not be read this cycle must not raise an overflow warning.
  EXPECT_TRUE(log.Texts(warning).empty()) << "no overflow warning for a total that was not read";
}

TEST(ProcessDataGroup, WithoutIOPermissionNoIOMetrics) {
  Host host;
  // This overrides the Host's group id of 0. The Host's destructor clears the override afterwards.
  System::Proc::ProcPidIO::SetEffectiveGroupIdFunction([] { return gid_t{1000}; });
  LogCapture log(debug);
  auto group = MakeGroup(host, Settings(false));
  for (const char* step : {"t0", "t1"}) {
    host.Step(step);
    group->GatherStatistics();
  }
  // The non-root line appears once per cycle, and no record carries any I/O metric.
  EXPECT_EQ(log.Count(debug, "Collector not running as root. Process IO data will not be collected."), 2U);
  const json records = RecordsJson(group->GetProcessData());
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    for (const char* name : {"PIO", "PIO_Total", "Reads", "Reads_Total", "Writes", "Writes_Total"}) {
      EXPECT_EQ(MetricOf(record, name), nullptr) << name;
    }
  }
}

// The aggregate "cpu" line between two readings.
TEST(ProcessDataGroup, CpuLine) {
  struct Row {
    const char* reason;
    std::string before;
    std::string after;                  // empty: no file
    std::vector<std::uint64_t> values;  // delta, busy, user, system
    std::string error;                  // after "Unable to determine the CPUDelta. Reason: "
  };
  Host host;
  // Each row writes and removes this single stat file inside the shared Host's directory.
  const std::string path = (host.Dir().path() / "stat").string();
  // In the first row, user rises 60, system 30, idle 100 and iowait 100. Busy is 90 (user, nice
  // and system), and the delta is 290. In the wrapped row, user counts (4294967295 − 4294967290) +
  // 10 = 15 ticks.
  const std::vector<Row> rows = {
      {"plain advance",
       "cpu 100 0 50 1000 500 0 0 0 0 0\ncpu0 0\ncpu1 0\n",
       "cpu 160 0 80 1100 600 0 0 0 0 0\ncpu0 0\ncpu1 0\n",
       {290, 90, 60, 30},
       ""},
      {"iowait went down: no time, not a wrapped counter",
       "cpu 100 0 50 1000 500 0 0 0 0 0\ncpu0 0\ncpu1 0\n",
       "cpu 160 0 80 1100 400 0 0 0 0 0\ncpu0 0\ncpu1 0\n",
       {190, 90, 60, 30},
       ""},
      {"a 32-bit column that wrapped within the interval's reach",
       "cpu 4294967290 0 50 1000 500 0 0 0 0 0\n",
       "cpu 10 0 80 1100 500 0 0 0 0 0\n",
       {145, 45, 15, 30},
       ""},
      {"fewer than five values",
       "cpu 100 0 50 1000 500\n",
       "cpu 1 2 3 4\n",
       {0, 0, 0, 0},
       "Unexpected number of values in the cpu line of " + path},
      {"unreadable file", "cpu 100 0 50 1000 500\n", "", {0, 0, 0, 0}, "Unable to open proc file " + path},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    LogCapture log(debug);
    // A new group per row makes the first reading in each row only remember.
    auto group = MakeGroup(host, Settings(false));
    host.Dir().Write("stat", row.before);
    group->CalculateServerCPUInfo(path);
    EXPECT_EQ(group->GetCPUDelta(), 0U) << "the first reading only remembers";
    // The file is removed before the second reading. A row with an empty "after" leaves it
    // missing, which gives the open error.
    std::filesystem::remove(path);
    if (!row.after.empty()) {
      host.Dir().Write("stat", row.after);
    }
    group->CalculateServerCPUInfo(path);
    EXPECT_EQ((std::vector<std::uint64_t>{group->GetCPUDelta(), group->GetCPUBusy(), group->GetCPUUser(),
                                          group->GetCPUSystem()}),
              row.values);
    const auto errors = log.Texts(error);
    if (row.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1U);
      // Only the start of the message is compared, with rfind at position 0, so text after the
      // reason is allowed.
      EXPECT_EQ(errors[0].rfind("Unable to determine the CPUDelta. Reason: " + row.error, 0), 0U) << errors[0];
      // The reading starts over: the next one only remembers.
      host.Dir().Write("stat", row.before);
      group->CalculateServerCPUInfo(path);
      EXPECT_EQ(group->GetCPUDelta(), 0U);
    }
  }
}

TEST(ProcessDataGroup, CompletedCpuRecord) {
  struct Row {
    const char* reason;
    std::uint64_t busy, user, system;   // the machine's ticks
    std::uint64_t kernel, processUser;  // the processes' ticks
    SortType sort;
    bool present;
    double userMs, systemMs, sortValue;
  };
  // In "both below", 600−200 user ticks and 300−100 system ticks give 4000 and 2000 ms, and the
  // sort value is 400+200 ticks. In "above busy, system larger", 900−700 leaves 200 ticks, all put
  // in System.
  const std::vector<Row> rows = {
      {"process ticks reach busy: no record", 900, 600, 300, 400, 500, SortType::TotalCPUTime, false, 0, 0, 0},
      {"both below: the remainders", 900, 600, 300, 100, 200, SortType::TotalCPUTime, true, 4000, 2000, 600},
      {"below busy: user takes the rest", 900, 100, 100, 100, 50, SortType::TotalCPUTime, true, 7500, 0, 750},
      {"above busy, system larger: system is busy", 900, 600, 300, 0, 700, SortType::TotalCPUTime, true, 0, 2000, 200},
      {"above busy, user larger: user is busy", 900, 600, 300, 400, 100, SortType::TotalCPUTime, true, 4000, 0, 400},
      {"sorted by memory: sort value 0", 900, 600, 300, 100, 200, SortType::TotalMemoryUsed, true, 4000, 2000, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    Host host;
    auto group = MakeGroup(host, Settings(true, row.sort));
    // The total delta is set to twice busy. Only busy, user and system decide the record.
    group->SetCPUValues(row.busy * 2, row.busy, row.user, row.system);
    group->AddCompletedCPU(row.kernel, row.processUser);
    const json records = RecordsJson(group->GetProcessData());
    if (!row.present) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1U);
    // No cycle has run, so the interval is 0. The completed record uses fixed placeholder
    // properties and PID "-2".
    const json expected = {
        {"name", "Process_Data"},
        {"interval_ms", 0},
        {"sort", row.sortValue},
        {"metrics", json::array({json::array({"User", row.userMs}), json::array({"System", row.systemMs}),
                                 json::array({"Count", 1})})},
        {"properties",
         json::array({json::array({"Start_Time", "not-a-date-time"}), json::array({"Command", "<Completed>"}),
                      json::array({"Full_Command", "<Completed>"}), json::array({"GID", "<Multi>"}),
                      json::array({"ID", "<Multi>"}), json::array({"Login", "<Completed>"}), json::array({"PID", "-2"}),
                      json::array({"PPID", "<Multi>"}), json::array({"new_data", "false"})})}};
    EXPECT_EQ(records[0], expected);
  }
}

TEST(ProcessDataGroup, ConstructionPerWorkloadType) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  using Names = std::vector<std::string>;
  // The multi lambda gives the properties every reduction marks "<Multi>", then adds the ones a
  // row lists.
  auto multi = [](const Pairs& tail) {
    Pairs pairs = {{"PPID", "<Multi>"}, {"Full_Command", "<Multi>"},
                   {"GID", "<Multi>"},  {"CID", "<Multi>"},
                   {"PID", "-1"},       {"Start_Time", "1970-01-01 00:00:00 UTC"}};
    pairs.insert(pairs.end(), tail.begin(), tail.end());
    return pairs;
  };
  const json web =
      json::array({{{"Name", "web"}, {"OR", json::array({{{"Condition", "Command"}, {"Contains", "ngi"}}})}}});
  const json bad =
      json::array({{{"Name", "web"}, {"OR", json::array({{{"Condition", "Colour"}, {"Contains", "x"}}})}}});
  struct Row {
    const char* reason;
    json entry;
    ReductionType forced;  // used when the entry has no "Workloads"
    ReductionType settled;
    Pairs multi;
    Names other;
    Names resources;
    const char* reduction;  // "identifier", "tree", "named" or ""
    Names reductionProperties;
    std::string error;
  };
  // A value outside the enumeration stays as set but builds the same structures as None. An
  // Advanced entry with an unknown condition falls back to None, yet keeps its named reduction and
  // logs one error.
  const std::vector<Row> rows = {
      {"None",
       json::object(),
       ReductionType::None,
       ReductionType::None,
       multi({{"Login", "<Multi>"}, {"ID", "<Multi>"}}),
       {"Command"},
       {},
       "",
       {},
       ""},
      {"outside the enumeration: as None",
       json::object(),
       static_cast<ReductionType>(9),
       static_cast<ReductionType>(9),
       multi({{"Login", "<Multi>"}, {"ID", "<Multi>"}}),
       {"Command"},
       {},
       "",
       {},
       ""},
      {"User",
       {{"Workloads", "User"}},
       ReductionType::None,
       ReductionType::User,
       multi({{"Command", "<Multi>"}}),
       {"Login", "ID"},
       {"Login"},
       "identifier",
       {"Login", "ID"},
       ""},
      {"Command",
       {{"Workloads", "Command"}},
       ReductionType::None,
       ReductionType::Command,
       multi({{"Login", "<Multi>"}, {"ID", "<Multi>"}}),
       {"Command"},
       {"Command"},
       "identifier",
       {"Command"},
       ""},
      {"Process_Group",
       {{"Workloads", "Process_Group"}},
       ReductionType::None,
       ReductionType::Process_Group,
       multi({{"Login", "<Multi>"}, {"ID", "<Multi>"}}),
       {"Command"},
       {"Command", "PID"},
       "tree",
       {},
       ""},
      {"Advanced",
       {{"Workloads", "Advanced"}, {"NamedWorkloads", web}},
       ReductionType::None,
       ReductionType::Advanced,
       multi({{"Command", "<Multi>"}, {"Login", "<Multi>"}, {"ID", "<Multi>"}}),
       {},
       {"Workload"},
       "named",
       {},
       ""},
      {"Advanced with an unknown condition word: None",
       {{"Workloads", "Advanced"}, {"NamedWorkloads", bad}},
       ReductionType::None,
       ReductionType::None,
       multi({{"Command", "<Multi>"}, {"Login", "<Multi>"}, {"ID", "<Multi>"}}),
       {},
       {"Workload"},
       "named",
       {},
       "Advanced workload configuration failed: Unsupported reduction field: Colour"},
  };
  for (const auto& row : rows) {
    for (const SortType sort : {SortType::None, SortType::TotalCPUTime}) {
      SCOPED_TRACE(std::string(row.reason) + (sort == SortType::None ? ", not ranked" : ", ranked"));
      Host host;
      LogCapture log(debug);
      ProcessDataConfig settings;
      json entry = row.entry;
      entry["ReductionCpu"] = "true";
      entry["ReductionCpuValue"] = 2;
      settings.Parse(entry);
      settings.SetSortMethod(sort);
      settings.SetMaxResults(7);
      settings.SetReduceProcessDataByRssValue(16);
      // The forced type is applied only when the parsed entry had no "Workloads". Otherwise the
      // parse decides.
      if (!row.entry.contains("Workloads")) {
        settings.SetWorkloadType(row.forced);
      }
      auto group = MakeGroup(host, settings);

      EXPECT_EQ(group->GetSettings().GetWorkloadType(), row.settled);
      EXPECT_EQ(group->GetWorkload().GetName(), "Workload");
      EXPECT_EQ(group->GetWorkload().GetUnusedPropertyNames(), (Names{"Start_Time", "Command", "Full_Command", "Login",
                                                                      "ID", "PID", "PPID", "GID", "CID", "Workload"}));
      EXPECT_EQ(group->GetWorkload().GetUnusedMetricNames(),
                (Names{"Elapsed_Total", "User_Total", "System_Total", "PIO_Total", "Reads_Total", "Writes_Total"}));
      EXPECT_EQ(group->GetWorkload().GetResourceNameProperties(), row.resources);

      const std::string reduction = row.reduction;
      EXPECT_EQ(group->GetIdentifierReduction() != nullptr, reduction == "identifier");
      EXPECT_EQ(group->GetTreeReduction() != nullptr, reduction == "tree");
      EXPECT_EQ(group->GetNamedReduction() != nullptr, reduction == "named");
      if (auto* identifier = group->GetIdentifierReduction()) {
        EXPECT_EQ(identifier->getReductionProperties(), row.reductionProperties);
        EXPECT_EQ(identifier->getMultiProperties(), row.multi);
      }
      if (auto* tree = group->GetTreeReduction()) {
        EXPECT_EQ(tree->getBaseProperty(), "PID");
        EXPECT_EQ(tree->getParentProperty(), "PPID");
        EXPECT_EQ(tree->getStopValues(), (Names{"0", "1"}));
        EXPECT_TRUE(tree->getMultiProperties().empty()) << "a tree's root keeps its own values";
      }
      if (auto* named = group->GetNamedReduction()) {
        EXPECT_EQ(named->getMultiProperties(), row.multi);
        EXPECT_EQ(named->GetNamedReductions().size(), 1U);
        EXPECT_EQ(named->GetCollectRawRecordWorkloadNames(), row.error.empty());
      }
      const auto* small = group->GetProcessDataReduction();
      ASSERT_NE(small, nullptr);
      EXPECT_TRUE(small->GetReduceProcessDataByCpu());
      EXPECT_FALSE(small->GetReduceProcessDataByRss());
      EXPECT_EQ(small->GetReduceProcessDataByCpuValue(), 2.0);
      EXPECT_EQ(small->GetReduceProcessDataByRssValue(), 16.0);

      const auto& topN = group->GetTopN();
      // Without sorting, no top-N limit or "other" record is built. With sorting, the limit is 7.
      if (sort == SortType::None) {
        EXPECT_EQ(topN.GetTopNValue(), 0U);
        EXPECT_FALSE(topN.GetOtherRecordState());
        EXPECT_TRUE(topN.GetOtherProperties().empty());
        EXPECT_TRUE(topN.GetMultiProperties().empty());
      } else {
        EXPECT_EQ(topN.GetTopNValue(), 7U);
        EXPECT_TRUE(topN.GetOtherRecordState());
        EXPECT_EQ(topN.GetOtherProperties(), row.other);
        EXPECT_EQ(topN.GetMultiProperties(), row.multi);
      }
      if (row.error.empty()) {
        EXPECT_TRUE(log.Texts(error).empty());
      } else {
        EXPECT_EQ(log.Texts(error), Names{row.error});
      }
    }
  }
}

TEST(ProcessDataGroup, StoppedUserCacheIsRestarted) {
  Host host;
  LogCapture log(debug);
  auto group = MakeGroup(host, Settings(false));
  EXPECT_EQ(group->getProcessOwnerName("1000"), "alice");
  group->GetCacheManager().Stop();
  // The call that finds the stopped cache restarts it but still answers "N/A" and logs one
  // warning. The next call resolves the name again.
  EXPECT_EQ(group->getProcessOwnerName("1000"), "N/A") << "the call that restarts the cache";
  EXPECT_EQ(log.Texts(warning), std::vector<std::string>{"User name cache is not alive. Going to start it"});
  EXPECT_TRUE(group->GetCacheManager().IsAlive());
  EXPECT_EQ(group->getProcessOwnerName("1000"), "alice");
}

TEST(ProcessDataGroup, EachUserIdIsAskedOncePerCycle) {
  Host host;
  LogCapture log(debug);
  auto group = MakeGroup(host, Settings(false));
  for (const char* step : {"t0", "t1"}) {
    host.Step(step);
    group->GatherStatistics();
  }
  const std::string unknown =
      "Username for user id 4242 is not found in user name cache. Requesting  information from system.";
  // User id 4242 is unknown to FakeUser. Because such ids are not cached, it is asked again in the
  // next cycle, but only once per cycle.
  EXPECT_EQ(log.Count(debug, unknown), 2U) << "once per cycle, though unknown ids are not cached";
  const json records = RecordsJson(group->GetProcessData());
  EXPECT_EQ(PropertyOf(*RecordOfPid(records, "4242"), "Login"), "N/A");
  EXPECT_EQ(PropertyOf(*RecordOfPid(records, "12"), "Login"), "alice");
  EXPECT_EQ(PropertyOf(*RecordOfPid(records, "1"), "Login"), "root");
}

TEST(ProcessDataGroup, IndexFindsWhatALinearSearchFinds) {
  std::vector<RawData> reading;
  for (const auto& [pid, ticks] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"1", 100}, {"2", 100}, {"1", 100}, {"1", 150}, {"10", 100}, {"2", 100}, {"3", 0}, {"3", 0}}) {
    RawData entry;
    entry.ProcessID = pid;
    entry.StartTicks = ticks;
    reading.push_back(entry);
  }
  const System::Groups::ReadingIndex index(reading);
  for (const std::string pid : {"1", "2", "3", "10", "4", "01"}) {
    for (const std::uint64_t ticks : {0, 100, 101, 150}) {
      const RawData* linear = nullptr;
      for (const RawData& entry : reading) {
        if (entry.ProcessID == pid && entry.StartTicks == ticks) {
          linear = &entry;
          break;
        }
      }
      EXPECT_EQ(index.Find(pid, ticks), linear) << pid << " " << ticks;
    }
  }
}

// A group with full command lines over the real /proc, after two cycles: the
// second one's records hold every process that lived through both.
struct RealProcRun {
  // Two readings are needed for the second to have a previous one, so only the second yields
  // records.
  RealProcRun() {
    group.GatherStatistics();
    group.GatherStatistics();
    records = RecordsJson(group.GetProcessData());
  }
  // Without a host argument the group uses its default host, the real system.
  ProcessDataGroup group{INTERVAL, "Process_Data", "metrics", false, Settings(true)};
  json records;
};

// The real /proc: a child process of this test with the right parent,
// command line and user.
TEST(ProcessDataGroup, RealProcess) {
  // Unsetting the prefix makes the group read the real /proc instead of a temporary tree.
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", std::nullopt);
  TestSupport::ChildProcess child;
  ASSERT_EQ(child.Start({"sleep", "60"}), 0);
  const RealProcRun run;
  const json* record = RecordOfPid(run.records, std::to_string(child.Pid()));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(PropertyOf(*record, "PPID"), std::to_string(::getpid()));
  EXPECT_EQ(PropertyOf(*record, "Command"), "sleep");
  EXPECT_EQ(PropertyOf(*record, "Full_Command"), "sleep 60");
  EXPECT_EQ(PropertyOf(*record, "Login"), LoginOfThisUser());
  EXPECT_EQ(PropertyOf(*record, "ID"), std::to_string(::geteuid()));
  // The group's first metrics record carries new_data "true".
  EXPECT_EQ(PropertyOf(*RecordsJson(run.group.GetMetrics()).begin(), "new_data"), "true");
}

// Any user may start a process with a command line of a mebibyte; its
// "Full_Command" keeps the first 64 KiB, never inside a character, and the
// whole length, so that the process is still reported in a record Kafka takes.
TEST(ProcessDataGroup, FullCommandOfAMebibyteIsCut) {
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", std::nullopt);
  // head is the joined command line up to the long argument, 21 bytes. The 65514 'a's end at byte
  // 65534, so the euro sign starts at byte 65535.
  const std::string head = "sh -c sleep 60; : sh ";
  const std::string euro = "\xE2\x82\xAC";
  // The euro sign takes bytes 65535 to 65537 of the command line.
  std::vector<std::string> arguments = {"sh", "-c", "sleep 60; :", "sh",
                                        std::string(65535 - head.size(), 'a') + euro + std::string(1000, 'b')};
  std::string fullCommand;
  for (const auto& argument : arguments) {
    fullCommand += (fullCommand.empty() ? "" : " ") + argument;
  }
  // Arguments of 100000 bytes are appended until the command line reaches at least 1 MiB.
  while (fullCommand.size() < 1048576) {
    arguments.push_back(std::string(100000, 'c'));
    fullCommand += " " + arguments.back();
  }
  TestSupport::ChildProcess child;
  ASSERT_EQ(child.Start(arguments), 0);

  const RealProcRun run;
  const json* record = RecordOfPid(run.records, std::to_string(child.Pid()));
  ASSERT_NE(record, nullptr);
  // The kept part is the first 65535 bytes, which end just before the euro sign. The full byte
  // count follows it.
  EXPECT_EQ(PropertyOf(*record, "Full_Command"),
            fullCommand.substr(0, 65535) + "... (" + std::to_string(fullCommand.size()) + " bytes)");
  EXPECT_EQ(PropertyOf(*record, "Command"), "sh");
}
