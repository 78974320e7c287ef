// The process data post-processing steps over a synthetic process table of
// N records shaped like the process data group's (about twenty metrics and
// ten properties each, process trees of depth four or five). "per_record" is
// the time per input record, so linearity shows as equal figures for both N.
// The tree reduction also runs over the two extreme shapes a local user can
// give the process table: one chain N deep and a flat list of N roots.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Config/Collection/WorkloadConfig.h"
#include "common/metrics/TopN.h"
#include "common/metrics/reduction/IdentifierReduction.h"
#include "common/metrics/reduction/NamedReduction.h"
#include "common/metrics/reduction/ProcessDataReduction.h"
#include "common/metrics/reduction/TreeReduction.h"
#include "common/metrics/workload/Workload.h"

using Common::Metrics::CollectionData;
using Common::Metrics::MetricMessage;
using Common::Metrics::MetricMessageList;

namespace {

MetricMessageList ProcessTable(std::size_t count) {
  // The fixed seed gives every run and both sizes the same sequence of values.
  std::mt19937 random(42);
  const std::vector<std::string> commands = {"sshd", "bash", "nginx", "mysqld", "cron", "java", "python3", "sleep"};
  const std::vector<std::string> logins = {"root", "www-data", "mysql", "alice", "bob"};
  MetricMessageList list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t pid = 100 + i;
    // Eight children per parent: trees of depth four or five, as on a host.
    const std::uint64_t ppid = i == 0 ? 1 : 100 + (i - 1) / 8;
    const double user = static_cast<double>(random() % 5000);
    Common::Metrics::MetricList metrics;
    for (const char* name : {"User", "System", "Elapsed", "PIO", "Reads", "Writes", "User_Total", "System_Total",
                             "Elapsed_Total", "PIO_Total", "Reads_Total", "Writes_Total"}) {
      metrics.emplace_back(name, static_cast<double>(random() % 10000));
    }
    // The first metric, "User", is overwritten with the value drawn before the loop, so it matches
    // the CollectionData value built below.
    metrics[0].m_value = user;
    for (const char* name : {"RSS", "VSZ", "Share", "Threads", "Faults", "Count"}) {
      metrics.emplace_back(name, static_cast<std::uint64_t>(random() % 100000000));
    }
    // The last integer metric, "Count", is set to 1 on every record.
    metrics.back().m_value = std::uint64_t{1};
    const std::string& command = commands[random() % commands.size()];
    // PPID must stay the second property, since Shaped rewrites index 1.
    Common::Metrics::PropertyList properties = {{"PID", std::to_string(pid)},
                                                {"PPID", std::to_string(ppid)},
                                                {"Command", command},
                                                {"Full_Command", "/usr/bin/" + command + " --serve"},
                                                {"Login", logins[random() % logins.size()]},
                                                {"ID", "1000"},
                                                {"GID", "1000"},
                                                {"CID", ""},
                                                {"Start_Time", "2026-12-12 10:00:00 UTC"},
                                                {"new_data", "false"}};
    list.push_back({CollectionData("Process_Data", boost::posix_time::seconds(60), user),
                    {std::move(metrics), std::move(properties)}});
  }
  return list;
}

// The table with every record's parent rewritten: the record before it
// (one chain, its head under process 1) or process 1 (a flat list of roots).
MetricMessageList Shaped(std::size_t count, bool chain) {
  MetricMessageList list = ProcessTable(count);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // In a chain, record 0 gets PPID "1", record 1 gets "100" and record 2 gets "101". In the flat
    // shape every PPID is "1", one of the stop values the tree reductions are given.
    list[i].second.second[1].m_value = chain && i > 0 ? std::to_string(100 + i - 1) : "1";
  }
  return list;
}

template <typename Step>
void Run(benchmark::State& state, const MetricMessageList& table, Step&& step) {
  // The table is copied inside the timed loop because each step works on the list in place;
  // BM_CopyOnly times this copy alone, so other figures can be read against it.
  for (auto _ : state) {
    MetricMessageList list = table;
    step(list);
    benchmark::DoNotOptimize(list.data());
  }
  // The counter is iterations times N records taken as a rate and inverted, which gives seconds
  // per input record. With kInvert the figure stays the same when time grows linearly with N.
  state.counters["per_record"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <typename Step>
void Run(benchmark::State& state, Step&& step) {
  // Builds the table for state.range(0) records before any timing starts.
  Run(state, ProcessTable(static_cast<std::size_t>(state.range(0))), std::forward<Step>(step));
}

void BM_CopyOnly(benchmark::State& state) {
  Run(state, [](MetricMessageList&) {});
}

void BM_IdentifierReduction(benchmark::State& state) {
  // Login is the reduction property, and Command gets the multi value "<Multi>".
  Common::Metrics::Reduction::IdentifierReduction reduction;
  reduction.setReductionProperties({"Login"});
  reduction.setMultiProperties({{"Command", "<Multi>"}});
  Run(state, [&](MetricMessageList& list) { reduction.Reduce(list); });
}

void BM_TreeReduction(benchmark::State& state) {
  Common::Metrics::Reduction::TreeReduction reduction;
  reduction.setBaseProperty("PID");
  reduction.setParentProperty("PPID");
  // Stop values "0" and "1" end the walk up the tree. Record 0's parent is 1, so every synthetic
  // tree stops there.
  reduction.setStopValues({"0", "1"});
  Run(state, [&](MetricMessageList& list) { reduction.Reduce(list); });
}

void TreeOfShape(benchmark::State& state, bool chain) {
  Common::Metrics::Reduction::TreeReduction reduction;
  reduction.setBaseProperty("PID");
  reduction.setParentProperty("PPID");
  reduction.setStopValues({"0", "1"});
  Run(state, Shaped(static_cast<std::size_t>(state.range(0)), chain),
      [&](MetricMessageList& list) { reduction.Reduce(list); });
}

void BM_TreeReductionChain(benchmark::State& state) {
  TreeOfShape(state, true);
}

void BM_TreeReductionFlat(benchmark::State& state) {
  TreeOfShape(state, false);
}

void BM_NamedReduction(benchmark::State& state) {
  // There are three named workloads: two match on Command alone, and the third has two conditions
  // joined by OR.
  std::vector<Common::Config::Collection::NamedWorkloadConfig> workloads(3);
  workloads[0].Parse({{"Name", "web"}, {"OR", {{{"Condition", "Command"}, {"Contains", "nginx"}}}}});
  workloads[1].Parse({{"Name", "db"}, {"OR", {{{"Condition", "Command"}, {"Contains", "mysql"}}}}});
  workloads[2].Parse(
      {{"Name", "users"},
       {"OR",
        {{{"Condition", "User"}, {"Contains", "alice"}}, {{"Condition", "Full_Command"}, {"Contains", "python"}}}}});
  Common::Metrics::Reduction::NamedReduction reduction;
  reduction.SetNamedReductions(workloads);
  // Pre-parsing runs after the workloads are set and before any Reduce call, so the timed loop
  // only applies them.
  reduction.PreParseNamedReductions();
  // Raw-record workload names are collected as well, so their cost is part of the figure.
  reduction.SetCollectRawRecordWorkloadNames(true);
  Run(state, [&](MetricMessageList& list) { reduction.Reduce(list); });
}

void BM_ProcessDataReduction(benchmark::State& state) {
  Common::Metrics::Reduction::ProcessDataReduction reduction;
  reduction.SetReduceProcessDataByCpu(true);
  reduction.SetReduceProcessDataByCpuValue(2.5);
  Run(state, [&](MetricMessageList& list) { reduction.Reduce(list); });
}

void BM_TopN(benchmark::State& state) {
  Common::Metrics::TopN topN;
  // Keeps 25 records, with the other-record state on. Listed properties take the given value when
  // records are merged, and Command is kept among the other properties.
  topN.SetTopNValue(25);
  topN.SetOtherRecordState(true);
  topN.SetMultiProperties({{"PPID", "<Multi>"}, {"PID", "-1"}, {"Login", "<Multi>"}});
  topN.SetOtherProperties({"Command"});
  Run(state, [&](MetricMessageList& list) { topN.Apply(list); });
}

void BM_Workload(benchmark::State& state) {
  Common::Metrics::Reduction::IdentifierReduction reduction;
  reduction.setReductionProperties({"Login"});
  reduction.setMultiProperties({{"Command", "<Multi>"}});
  // The input is reduced once before timing, so only Convert is measured, always on the same
  // reduced list.
  MetricMessageList reduced = ProcessTable(static_cast<std::size_t>(state.range(0)));
  reduction.Reduce(reduced);
  Common::Metrics::Workload::Workload workload;
  workload.SetName("Workload");
  // The unused property and metric names are set before Login is given as the resource name
  // property.
  workload.SetUnusedPropertyNames(
      {"Start_Time", "Command", "Full_Command", "Login", "ID", "PID", "PPID", "GID", "CID", "Workload"});
  workload.SetUnusedMetricNames(
      {"Elapsed_Total", "User_Total", "System_Total", "PIO_Total", "Reads_Total", "Writes_Total"});
  workload.SetResourceNameProperties({"Login"});
  for (auto _ : state) {
    benchmark::DoNotOptimize(workload.Convert(reduced));
  }
}

}  // namespace

// Each step runs at 1000 and 4000 records; equal per_record figures for both sizes show linear
// cost.
BENCHMARK(BM_CopyOnly)->Arg(1000)->Arg(4000);
BENCHMARK(BM_IdentifierReduction)->Arg(1000)->Arg(4000);
BENCHMARK(BM_TreeReduction)->Arg(1000)->Arg(4000);
BENCHMARK(BM_TreeReductionChain)->Arg(1000)->Arg(4000);
BENCHMARK(BM_TreeReductionFlat)->Arg(1000)->Arg(4000);
BENCHMARK(BM_NamedReduction)->Arg(1000)->Arg(4000);
BENCHMARK(BM_ProcessDataReduction)->Arg(1000)->Arg(4000);
BENCHMARK(BM_TopN)->Arg(1000)->Arg(4000);
// Runs at one size only and sets no per_record counter, so its time covers the whole Convert call.
BENCHMARK(BM_Workload)->Arg(1000);

BENCHMARK_MAIN();
