// The process data group's post-processing over the fixture snapshots and a
// systemd tree: reductions, ranking, workload messages and annotations, as
// the scheduler calls them after each collection.

#include <gtest/gtest.h>

#include <algorithm>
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

const boost::posix_time::time_duration INTERVAL = boost::posix_time::seconds(60);

// PID 2 sits in the root cgroup (no service); 4242 and 77 share a scope.
void WriteSystemdTree(const Host& host) {
  host.Dir().Write("systemd/cgroup.procs", "2\n");
  host.Dir().Write("systemd/init.scope/cgroup.procs", "1\n");
  host.Dir().Write("systemd/system.slice/worker.service/cgroup.procs", "12\n300\n");
  host.Dir().Write("systemd/user.slice/session-1.scope/cgroup.procs", "4242\n77\n");
}

const json NAMED = json::array({
    {{"Name", "web"}, {"OR", json::array({{{"Condition", "Command"}, {"Contains", "work"}}})}},
    {{"Name", "jobs"}, {"OR", json::array({{{"Condition", "Command"}, {"Contains", "job"}}})}},
});

ProcessDataConfig Settings(const std::string& workloads, SortType sort, const json& named = NAMED) {
  ProcessDataConfig settings;
  json entry = {{"GroupName", "Process_Data"}, {"Workloads", workloads}};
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
  group.GatherStatistics();
  ASSERT_TRUE(group.DoCalculations());
  group.PostProcess();
}

// Two cycles over t0 and t1; the second runs with the group's "new_data"
// false, so that no record's value depends on the order in which the process
// reader listed the processes. Returns the second cycle's m_metrics.
json TwoCycles(Host& host, ProcessDataGroup& group) {
  host.Step("t0");
  Cycle(group);
  EXPECT_TRUE(group.GetMetrics().empty()) << "the first cycle sends nothing";
  group.SetNewData(false);
  host.Step("t1");
  Cycle(group);
  return RecordsJson(group.GetMetrics());
}

// Unranked process records come in the reader's listing order: put them in
// PID order (the masked part of the output).
json Canonical(json records, SortType sort) {
  if (sort != SortType::None) {
    return records;
  }
  const auto first = std::find_if(records.begin() + 1, records.end(),
                                  [](const json& record) { return record["name"] == "Process_Data"; });
  auto key = [](const json& record) {
    const std::string pid = PropertyOf(record, "PID");
    return pid.rfind('-', 0) == 0 ? 1000000000L - std::stol(pid) : std::stol(pid);
  };
  std::stable_sort(first, records.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
  return records;
}

// Error lines other than the fixture's bad io value of PID 12 at t1.
std::vector<std::string> Errors(const LogCapture& log) {
  std::vector<std::string> errors;
  for (const auto& text : log.Texts(error)) {
    if (text.rfind("Failed to convert the value for syscr from ", 0) != 0) {
      errors.push_back(text);
    }
  }
  return errors;
}

}  // namespace

TEST(ProcessDataPostProcess, WorkloadTypeBySort) {
  for (const std::string workloads : {"None", "User", "Command", "Process_Group", "Advanced"}) {
    for (const SortType sort : {SortType::None, SortType::TotalCPUTime}) {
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
      EXPECT_NE(MetricOf(records[0], "Process_Count"), nullptr) << "the summary first";
      EXPECT_EQ(MetricOf(records[0], "Delta"), nullptr) << "the summary has no Delta";
      EXPECT_EQ(PropertyOf(records[0], "Service"), "");
      std::size_t emptyWorkload = 0;
      for (std::size_t i = 1; i < records.size(); ++i) {
        const json& record = records[i];
        if (record["name"] == "Workload" && record["metrics"].empty()) {
          EXPECT_TRUE(record["properties"].empty());
          emptyWorkload = i;
          continue;
        }
        ASSERT_NE(MetricOf(record, "Delta"), nullptr) << record.dump();
        EXPECT_EQ(*MetricOf(record, "Delta"), 120000.0) << "12000 ticks of both processors";
        const std::string pid = PropertyOf(record, "PID");
        if (pid == "-1" || pid == "-2" || pid == "-3" || pid == "2") {
          EXPECT_EQ(PropertyOf(record, "Service"), "") << record.dump();
        }
        if (record["name"] == "Process_Data" && workloads == "Advanced") {
          EXPECT_EQ(std::count_if(record["properties"].begin(), record["properties"].end(),
                                  [](const json& pair) { return pair[0] == "Workload"; }),
                    1)
              << record.dump();
        }
      }
      if (workloads == "None") {
        EXPECT_EQ(emptyWorkload, 0U) << "no workload messages";
      } else {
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
    settings.SetReduceProcessDataByCpuValue(1.0);
    ProcessDataGroup group(INTERVAL, "Process_Data", "metrics", false, settings,
                           FakeHost(host.Dir().path() / "systemd"));
    const json records = TwoCycles(host, group);
    bool called = false;
    for (const auto& text : log.Texts(debug)) {
      called = called || text.rfind("ProcessDataReduction total time: ", 0) == 0;
    }
    EXPECT_EQ(called, on);
    EXPECT_EQ(RecordOfPid(records, "-3") != nullptr, on) << "processes under one second fold into one record";
  }
}

TEST(ProcessDataPostProcess, WithoutSystemdTreeOnlyServicesAreMissing) {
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
  ASSERT_EQ(records.size(), 4U) << "the summary, two ranked processes and the remainder";
  EXPECT_NE(MetricOf(records[0], "Process_Count"), nullptr);
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i]["name"], "Process_Data");
  }
}
