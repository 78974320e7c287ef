// The process data group's post-processing over the fixture snapshots and a
// systemd tree: reductions, ranking, workload messages and annotations, as
// the scheduler calls them after each collection.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "system/linux/groups/ProcessDataFixture.h"

using Common::Config::Collection::ProcessDataConfig;
using Common::Config::Collection::SortType;
using Common::Logging::debug;
using Common::Logging::error;
using System::Groups::ProcessDataGroup;
using TestSupport::LogCapture;
using namespace ProcessDataTest;

namespace {

// The collection interval given to every ProcessDataGroup built in this file.
const boost::posix_time::time_duration INTERVAL = boost::posix_time::seconds(60);

// PID 2 sits in the root cgroup (no service); 4242 and 77 share a scope.
void WriteSystemdTree(const Host& host) {
  // The top-level cgroup.procs is the root cgroup. PID 2 listed there is why the shape test
  // expects PID 2 to carry an empty Service property.
  host.Dir().Write("systemd/cgroup.procs", "2\n");
  host.Dir().Write("systemd/init.scope/cgroup.procs", "1\n");
  // Both PIDs are listed under one .service unit, so the group should give both the same service.
  host.Dir().Write("systemd/system.slice/worker.service/cgroup.procs", "12\n300\n");
  host.Dir().Write("systemd/user.slice/session-1.scope/cgroup.procs", "4242\n77\n");
}

// These are the named workloads, matched by substring of the command. Settings attaches them only
// in Advanced mode.
const json NAMED = json::array({
    {{"Name", "web"}, {"OR", json::array({{{"Condition", "Command"}, {"Contains", "work"}}})}},
    {{"Name", "jobs"}, {"OR", json::array({{{"Condition", "Command"}, {"Contains", "job"}}})}},
});

// Builds the config from the same JSON entry the parser reads, then overrides the sort and the
// result limit. A limit of 2 is why a ranked run shows two processes and a remainder record.
ProcessDataConfig Settings(const std::string& workloads, SortType sort, const json& named = NAMED) {
  ProcessDataConfig settings;
  json entry = {{"GroupName", "Process_Data"}, {"Workloads", workloads}};
  // Other workload modes never see NamedWorkloads. Passing json::array() here gives Advanced mode
  // an empty list.
  if (workloads == "Advanced") {
    entry["NamedWorkloads"] = named;
  }
  settings.Parse(entry);
  settings.SetSortMethod(sort);
  settings.SetMaxResults(2);
  return settings;
}

// One scheduler cycle: collect, calculate, post-process.
void Cycle(ProcessDataGroup& group) {
  // The scheduler's order is gather, calculate, post-process. An ASSERT failure in this void
  // helper returns only from Cycle, so the calling test goes on.
  group.GatherStatistics();
  ASSERT_TRUE(group.DoCalculations());
  group.PostProcess();
}

// Two cycles over t0 and t1; the second runs with the group's "new_data"
// false, so that no record's value depends on the order in which the process
// reader listed the processes. Returns the second cycle's m_metrics.
json TwoCycles(Host& host, ProcessDataGroup& group) {
  // The first cycle has only t0, so there is nothing to take deltas from. EXPECT is used here so
  // that a failure still lets the second cycle run and reach the golden comparison.
  host.Step("t0");
  Cycle(group);
  EXPECT_TRUE(group.GetMetrics().empty()) << "the first cycle sends nothing";
  // This runs between the two cycles, so only the second cycle runs with new_data false.
  group.SetNewData(false);
  host.Step("t1");
  Cycle(group);
  return RecordsJson(group.GetMetrics());
}

// Unranked process records come in the reader's listing order: put them in
// PID order (the masked part of the output).
json Canonical(json records, SortType sort) {
  // Ranked output is already ordered by the ranking, so it is returned unchanged.
  if (sort != SortType::None) {
    return records;
  }
  // records[0] is the summary, so the search starts after it. Workload records before the first
  // Process_Data record keep their place. If no process record exists, first is end() and nothing
  // is sorted.
  const auto first = std::find_if(records.begin() + 1, records.end(),
                                  [](const json& record) { return record["name"] == "Process_Data"; });
  auto key = [](const json& record) {
    const std::string pid = PropertyOf(record, "PID");
    // Negative PIDs sort after all real ones. "-1" gives 1000000000 + 1 = 1000000001 and "-3"
    // gives 1000000003, so the order is 2 < 12 < 300 < -1 < -2 < -3.
    return pid.rfind('-', 0) == 0 ? 1000000000L - std::stol(pid) : std::stol(pid);
  };
  // A stable sort keeps the reader's order among records with equal keys.
  std::stable_sort(first, records.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
  return records;
}

// Error lines other than the fixture's bad io value of PID 12 at t1.
std::vector<std::string> Errors(const LogCapture& log) {
  std::vector<std::string> errors;
  for (const auto& text : log.Texts(error)) {
    // rfind(prefix, 0) == 0 is a starts-with test, so only lines beginning with the known io
    // conversion message are dropped.
    if (text.rfind("Failed to convert the value for syscr from ", 0) != 0) {
      errors.push_back(text);
    }
  }
  return errors;
}

}  // namespace

// Ten configurations run here, five workload modes each unranked and top-2. Each gets its own
// host, log and golden file.
TEST(ProcessDataPostProcess, WorkloadTypeBySort) {
  for (const std::string workloads : {"None", "User", "Command", "Process_Group", "Advanced"}) {
    for (const SortType sort : {SortType::None, SortType::TotalCPUTime}) {
      // For example, "post-Command-top2" or "post-None-unranked".
      const std::string name = "post-" + workloads + (sort == SortType::None ? "-unranked" : "-top2");
      SCOPED_TRACE(name);
      Host host;
      WriteSystemdTree(host);
      LogCapture log(debug);
      ProcessDataGroup group(INTERVAL, "Process_Data", "metrics", false, Settings(workloads, sort),
                             FakeHost(host.Dir().path() / "systemd"));
      const json records = TwoCycles(host, group);
      ExpectGolden(Canonical(records, sort), name);
      EXPECT_TRUE(Errors(log).empty()) << ::testing::PrintToString(Errors(log));

      // The shape the golden files show, checked by rule.
      ASSERT_FALSE(records.empty());
      // The summary record comes first. It carries Process_Count, has no Delta and has no service.
      EXPECT_NE(MetricOf(records[0], "Process_Count"), nullptr) << "the summary first";
      EXPECT_EQ(MetricOf(records[0], "Delta"), nullptr) << "the summary has no Delta";
      EXPECT_EQ(PropertyOf(records[0], "Service"), "");
      std::size_t emptyWorkload = 0;
      for (std::size_t i = 1; i < records.size(); ++i) {
        const json& record = records[i];
        // An empty Workload record, with no metrics and no properties, closes the workload
        // messages. Its index is kept so the loop below can check everything before it.
        if (record["name"] == "Workload" && record["metrics"].empty()) {
          EXPECT_TRUE(record["properties"].empty());
          emptyWorkload = i;
          continue;
        }
        ASSERT_NE(MetricOf(record, "Delta"), nullptr) << record.dump();
        EXPECT_EQ(*MetricOf(record, "Delta"), 120000.0) << "12000 ticks of both processors";
        const std::string pid = PropertyOf(record, "PID");
        // PIDs "-1" to "-3" are the aggregate records and PID 2 sits in the root cgroup, so none
        // of them has a service.
        if (pid == "-1" || pid == "-2" || pid == "-3" || pid == "2") {
          EXPECT_EQ(PropertyOf(record, "Service"), "") << record.dump();
        }
        // In Advanced mode each process record gets exactly one Workload property, even when more
        // than one named rule could apply.
        if (record["name"] == "Process_Data" && workloads == "Advanced") {
          EXPECT_EQ(std::count_if(record["properties"].begin(), record["properties"].end(),
                                  [](const json& pair) { return pair[0] == "Workload"; }),
                    1)
              << record.dump();
        }
      }
      if (workloads == "None") {
        // emptyWorkload stays 0 when no closing record was seen, because index 0 is the summary
        // and is never checked.
        EXPECT_EQ(emptyWorkload, 0U) << "no workload messages";
      } else {
        // A value above 1 means at least one workload message lies between the summary and the
        // closing record. Each of those must be a Workload with Resource as its last property.
        EXPECT_GT(emptyWorkload, 1U);
        for (std::size_t i = 1; i < emptyWorkload; ++i) {
          EXPECT_EQ(records[i]["name"], "Workload");
          EXPECT_EQ(records[i]["properties"].back()[0], "Resource") << "Resource last";
        }
      }
    }
  }
}

TEST(ProcessDataPostProcess, FirstCycleHasNoWorkloads) {
  Host host;
  LogCapture log(debug);
  ProcessDataGroup group(INTERVAL, "Process_Data", "metrics", false, Settings("Command", SortType::TotalCPUTime),
                         FakeHost(host.Dir().path() / "systemd"));
  host.Step("t0");
  Cycle(group);
  // With only t0 collected there are no deltas. The debug line reports zero workloads and nothing
  // is sent, not even the closing Workload record.
  EXPECT_TRUE(log.Contains(debug, "Workload count: 0"));
  EXPECT_TRUE(group.GetMetrics().empty()) << "no empty Workload record either";
}

TEST(ProcessDataPostProcess, SmallProcessReductionOnlyWhenSwitchedOn) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "CPU switch on" : "both switches off");
    Host host;
    LogCapture log(debug);
    ProcessDataConfig settings = Settings("None", SortType::None);
    settings.SetReduceProcessDataByCpu(on);
    // The threshold is the same in both runs, so only the switch differs between them.
    settings.SetReduceProcessDataByCpuValue(1.0);
    ProcessDataGroup group(INTERVAL, "Process_Data", "metrics", false, settings,
                           FakeHost(host.Dir().path() / "systemd"));
    const json records = TwoCycles(host, group);
    bool called = false;
    for (const auto& text : log.Texts(debug)) {
      // The reduction's timing debug line is the sign that it ran.
      called = called || text.rfind("ProcessDataReduction total time: ", 0) == 0;
    }
    EXPECT_EQ(called, on);
    EXPECT_EQ(RecordOfPid(records, "-3") != nullptr, on) << "processes under one second fold into one record";
  }
}

TEST(ProcessDataPostProcess, WithoutSystemdTreeOnlyServicesAreMissing) {
  // The same config runs twice, with and without the cgroup tree.
  auto run = [](bool tree) {
    Host host;
    if (tree) {
      WriteSystemdTree(host);
    }
    ProcessDataGroup group(INTERVAL, "Process_Data", "metrics", false, Settings("Command", SortType::TotalCPUTime),
                           FakeHost(host.Dir().path() / "systemd"));
    return TwoCycles(host, group);
  };
  json with = run(true);
  const json without = run(false);
  bool any = false;
  // Every Service property is stripped from the run with the tree. `any` makes sure at least one
  // was removed, so the equality below cannot pass trivially.
  for (auto& record : with) {
    auto& properties = record["properties"];
    const auto before = properties.size();
    properties.erase(
        std::remove_if(properties.begin(), properties.end(), [](const json& pair) { return pair[0] == "Service"; }),
        properties.end());
    any = any || properties.size() != before;
  }
  EXPECT_TRUE(any);
  EXPECT_EQ(with, without);
}

TEST(ProcessDataPostProcess, AdvancedWithoutNamedWorkloadsStillSendsProcesses) {
  Host host;
  LogCapture log(debug);
  ProcessDataGroup group(INTERVAL, "Process_Data", "metrics", false,
                         Settings("Advanced", SortType::TotalCPUTime, json::array()),
                         FakeHost(host.Dir().path() / "systemd"));
  const json records = TwoCycles(host, group);
  // A third cycle gives a second later cycle whose errors can be counted.
  host.Step("t2");
  Cycle(group);
  const auto errors = Errors(log);
  // The first cycle's empty list fails the reduction too but converts to
  // no message; each later cycle fails both.
  ASSERT_EQ(errors.size(), 5U) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0].rfind("Failed to reduce process data. Reason: ", 0), 0U) << errors[0];
  for (std::size_t cycle = 0; cycle < 2; ++cycle) {
    EXPECT_EQ(errors[1 + 2 * cycle].rfind("Failed to reduce process data. Reason: ", 0), 0U) << errors[1 + 2 * cycle];
    EXPECT_EQ(errors[2 + 2 * cycle].rfind("Failed to create workloads for process data. Reason: ", 0), 0U)
        << errors[2 + 2 * cycle];
  }
  // With no named workloads, no Workload records appear: the summary, MaxResults 2 ranked
  // processes and the remainder are all that is sent.
  ASSERT_EQ(records.size(), 4U) << "the summary, two ranked processes and the remainder";
  EXPECT_NE(MetricOf(records[0], "Process_Count"), nullptr);
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["name"], "Process_Data");
  }
}

// Processes any local user can name: "<Multi>", "" and "<Other>" (PIDs 501
// to 503 of tests/fixtures/groups/process-data/hostile-names, user 2000
// "mallory", no CPU time), laid over both snapshots. For each workload type
// they cost at most their own records: every other workload message is the
// one of the run without them.
TEST(ProcessDataPostProcess, HostileProcessNamesCostOnlyTheirOwnRecords) {
  // Each row holds a workload mode, the resources that exist only because of the hostile records,
  // and the debug lines expected for records left out.
  struct Row {
    std::string workloads;
    std::set<std::string> theirs;  // resources only their records make
    std::vector<std::string> leftOut;
  };
  const std::string multi = "Multi field cannot be used in workload identifiers";
  const std::vector<Row> rows = {
      {"User", {"mallory"}, {}},
      {"Command",
       {"<Other>"},
       {"Record with PID 501 left out of the workload messages. Reason: " + multi,
        "Record with PID 502 left out of the workload messages. Reason: Unable to build unique workload identifier"}},
      {"Process_Group",
       {"502", "<Other>"},
       {"Record with PID 501 left out of the workload messages. Reason: " + multi}},
      {"Advanced", {"guests"}, {}},
  };
  json named = NAMED;
  // In Advanced mode the hostile processes fall under this extra workload, matched by user name.
  named.push_back({{"Name", "guests"}, {"OR", json::array({{{"Condition", "User"}, {"Contains", "mallory"}}})}});

  // The workload messages of the second cycle by resource, and whether the
  // closing empty "Workload" record came after them.
  struct Run {
    // Messages are keyed by Resource. A duplicate resource makes emplace fail, which the check
    // below reports.
    std::map<std::string, json> messages;
    bool closed = false;
    std::vector<std::string> errors;
    std::vector<std::string> debug;
  };
  const auto run = [&](const std::string& workloads, bool hostile) {
    Host host;
    WriteSystemdTree(host);
    LogCapture log(debug);
    System::Groups::ProcessDataHost fake = FakeHost(host.Dir().path() / "systemd");
    // Only uid 2000 resolves to mallory; every other uid falls back to FakeUser.
    fake.userLookup = [](uid_t uid) { return uid == 2000 ? std::optional<std::string>("mallory") : FakeUser(uid); };
    ProcessDataGroup group(INTERVAL, "Process_Data", "metrics", false, Settings(workloads, SortType::None, named),
                           fake);
    for (const char* step : {"t0", "t1"}) {
      host.Step(step);
      if (hostile) {
        // The fixture is copied after each Step, so the hostile processes are present in both
        // snapshots.
        host.Dir().CopyTree(FIXTURES / "hostile-names", ".");
      }
      Cycle(group);
      // Unlike TwoCycles, new_data is also cleared after the second cycle. This has no effect on
      // the records already produced.
      group.SetNewData(false);
    }
    Run result;
    for (const auto& record : RecordsJson(group.GetMetrics())) {
      if (record["name"] != "Workload") {
        continue;
      }
      // The closing record is recognised by its empty properties. Any message that follows it
      // fails the check below.
      if (record["properties"].empty()) {
        result.closed = true;
        continue;
      }
      EXPECT_FALSE(result.closed) << "a message after the closing record";
      EXPECT_TRUE(result.messages.emplace(PropertyOf(record, "Resource"), record).second) << record.dump();
    }
    result.errors = Errors(log);
    result.debug = log.Texts(debug);
    return result;
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.workloads);
    const Run clean = run(row.workloads, false);
    Run hostile = run(row.workloads, true);
    EXPECT_TRUE(hostile.errors.empty()) << ::testing::PrintToString(hostile.errors);
    EXPECT_TRUE(hostile.closed);
    ASSERT_FALSE(clean.messages.empty());
    // Each hostile-only resource must be absent from the clean run and present exactly once in the
    // hostile run. It is then erased so that the remaining messages must match exactly.
    for (const auto& resource : row.theirs) {
      EXPECT_EQ(clean.messages.count(resource), 0U) << resource;
      EXPECT_EQ(hostile.messages.erase(resource), 1U) << resource << " is reported like any other";
    }
    EXPECT_EQ(hostile.messages, clean.messages);
    for (const auto& line : row.leftOut) {
      // Each expected left-out line appears once. The count below then allows no other left-out
      // lines, for example two for Command and none for User.
      EXPECT_EQ(std::count(hostile.debug.begin(), hostile.debug.end(), line), 1) << line;
    }
    EXPECT_EQ(std::count_if(
                  hostile.debug.begin(), hostile.debug.end(),
                  [](const std::string& text) { return text.find("left out of the workload") != std::string::npos; }),
              static_cast<std::ptrdiff_t>(row.leftOut.size()));
  }
}
