#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <nlohmann/json.hpp>

#include "common/metrics/MetricGroup.h"

namespace {

constexpr int RECORDS = 200;
constexpr int METRICS_PER_RECORD = 10;

// A group shaped like a per-resource host group: every record carries ten
// counters (alternating integer and floating values) and the two usual
// properties.
class BenchGroup : public Common::Metrics::MetricGroup {
 public:
  BenchGroup() : MetricGroup(boost::posix_time::seconds(60), "Disk_IO", "metrics", true) {
    for (int r = 0; r < RECORDS; ++r) {
      Common::Metrics::MetricList metrics;
      for (int m = 0; m < METRICS_PER_RECORD; ++m) {
        const std::string name = "Metric_Number_" + std::to_string(m);
        if (m % 2 == 0) {
          metrics.emplace_back(name, std::uint64_t{1234567890ull} * static_cast<std::uint64_t>(r + m));
        } else {
          metrics.emplace_back(name, 1234.5678 * (r + m));
        }
      }
      Common::Metrics::PropertyList properties{{"Resource", "sd" + std::to_string(r)}, {"new_data", IsNewData()}};
      m_metrics.emplace_back(Common::Metrics::CollectionData("Disk_IO_By_Disk", boost::posix_time::seconds(60), 0.0),
                             std::make_pair(std::move(metrics), std::move(properties)));
    }
  }
  void GatherStatistics() override {}
  bool DoCalculations() override { return true; }
};

void BM_SerializeGroup(benchmark::State& state) {
  const BenchGroup group;
  for (auto _ : state) {
    nlohmann::json messages = nlohmann::json::array();
    group.Serialize(messages);
    benchmark::DoNotOptimize(messages);
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
  state.SetLabel("items = records");
}
BENCHMARK(BM_SerializeGroup);

// Building the objects alone: their release is timed out, since the Kafka
// client releases each message after writing it.
void BM_SerializeGroupBuildOnly(benchmark::State& state) {
  const BenchGroup group;
  for (auto _ : state) {
    nlohmann::json messages = nlohmann::json::array();
    group.Serialize(messages);
    benchmark::DoNotOptimize(messages);
    state.PauseTiming();
    messages = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
  state.SetLabel("items = records");
}
BENCHMARK(BM_SerializeGroupBuildOnly);

// Serialization plus the compact text that goes onto the wire, for scale.
void BM_SerializeGroupToText(benchmark::State& state) {
  const BenchGroup group;
  for (auto _ : state) {
    nlohmann::json messages = nlohmann::json::array();
    group.Serialize(messages);
    for (const auto& message : messages) {
      std::string text = message.dump();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
  state.SetLabel("items = records");
}
BENCHMARK(BM_SerializeGroupToText);

}  // namespace

BENCHMARK_MAIN();
