// The process data group's GatherStatistics over the real /proc, beside the
// floor that reads the same files of every process (status, stat, statm, io
// and, with full command lines, cmdline) without parsing. Each pair runs with
// N extra sleeping children (N = 1000 and 4000), full command lines off (0)
// and on (1); "per_process" is the time per process, so the group's overhead
// is group / floor and linearity shows as equal per-process figures for both
// N. The group's cycles after the first are measured: the steady state, in
// which every process is matched with its previous reading and its command
// line is already known.
//
// BM_ProcessDataCycle is the whole cycle the scheduler runs
// (GatherStatistics, DoCalculations, PostProcess) for each workload type
// (second argument: 0 None, 1 User, 2 Command, 3 Process_Group, 4 Advanced),
// ranked by CPU time with at most 10 records and the small-process reduction
// on, beside the same floor (full command lines off).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "ProcessTableFloor.h"
#include "common/Config/Collection/ProcessDataConfig.h"
#include "common/logging/Log.h"
#include "system/linux/groups/ProcessDataGroup.h"

namespace {

using ProcessBench::Pool;
using ProcessBench::ReadEveryProcess;
using ProcessBench::SetPerProcess;

void BM_ProcessDataFloor(benchmark::State& state) {
  Pool().Resize(static_cast<std::size_t>(state.range(0)));
  const bool fullCommand = state.range(1) != 0;
  std::size_t processes = 0;
  for (auto _ : state) {
    processes = ReadEveryProcess({true, fullCommand});
  }
  SetPerProcess(state, processes);
}

void BM_ProcessDataGather(benchmark::State& state) {
  Pool().Resize(static_cast<std::size_t>(state.range(0)));
  Common::Config::Collection::ProcessDataConfig settings;
  settings.SetCollectFullCommand(state.range(1) != 0);
  settings.SetSortMethod(Common::Config::Collection::SortType::TotalCPUTime);
  settings.SetMaxResults(10);
  System::Groups::ProcessDataGroup group(boost::posix_time::seconds(60), "Process_Data", "metrics", false, settings);
  group.GatherStatistics();  // the first reading
  std::size_t processes = 0;
  for (auto _ : state) {
    group.GatherStatistics();
    processes = group.GetLastReading().size();
  }
  SetPerProcess(state, processes);
}

void BM_ProcessDataCycle(benchmark::State& state) {
  Pool().Resize(static_cast<std::size_t>(state.range(0)));
  static const char* const WORKLOADS[] = {"None", "User", "Command", "Process_Group", "Advanced"};
  nlohmann::json entry = {{"GroupName", "Process_Data"},
                          {"Config", "cpu,10"},
                          {"ReductionCpu", "true"},
                          {"ReductionCpuValue", 1},
                          {"Workloads", WORKLOADS[state.range(1)]}};
  if (state.range(1) == 4) {
    entry["NamedWorkloads"] = nlohmann::json::array(
        {{{"Name", "sleepers"}, {"OR", nlohmann::json::array({{{"Condition", "Command"}, {"Contains", "sleep"}}})}},
         {{"Name", "shells"}, {"OR", nlohmann::json::array({{{"Condition", "Command"}, {"Contains", "sh"}}})}}});
  }
  Common::Config::Collection::ProcessDataConfig settings;
  settings.Parse(entry);
  System::Groups::ProcessDataGroup group(boost::posix_time::seconds(60), "Process_Data", "metrics", false, settings);
  auto cycle = [&] {
    group.GatherStatistics();
    if (group.DoCalculations()) {
      group.PostProcess();
    }
  };
  cycle();  // the first reading
  std::size_t processes = 0;
  for (auto _ : state) {
    cycle();
    processes = group.GetLastReading().size();
  }
  state.counters["records"] = static_cast<double>(group.GetMetrics().size());
  SetPerProcess(state, processes);
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("XKT_FS_PREFIX");
  Common::Logging::Log::Get().SetSeverityLevel(Common::Logging::info);
  for (const int children : {1000, 4000}) {
    for (const int fullCommand : {0, 1}) {
      benchmark::RegisterBenchmark("BM_ProcessDataFloor", BM_ProcessDataFloor)->Args({children, fullCommand});
      benchmark::RegisterBenchmark("BM_ProcessDataGather", BM_ProcessDataGather)->Args({children, fullCommand});
    }
    for (const int workload : {0, 1, 2, 3, 4}) {
      benchmark::RegisterBenchmark("BM_ProcessDataCycle", BM_ProcessDataCycle)->Args({children, workload});
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Pool().Resize(0);
  return 0;
}
