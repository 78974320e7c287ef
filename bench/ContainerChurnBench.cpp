// One "Docker_CPU" cycle over 300 listed containers, on a group that has
// seen 10,000 other containers come and go before (two cycles each, in
// batches, with the expiry running as it does in the agent), beside the same
// cycle on a fresh group. What the group keeps is bounded by the expiry and
// looked up in constant time, so the two should be alike.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/groups/DockerCPUGroup.h"

namespace {

namespace fs = std::filesystem;
using System::Utility::CGroupType;

constexpr int LISTED = 300;
constexpr int CHURNED = 10000;
constexpr int CHURN_PER_CYCLE = 10;

// One container directory every container reads (cpu.stat, cpuacct.stat,
// tasks) and the host's /proc/stat, under a prefix of their own.
class Host {
 public:
  Host() {
    std::string pattern = (fs::temp_directory_path() / "darnu-churn-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    m_prefix = pattern;
    fs::create_directories(m_prefix / "proc");
    fs::create_directories(Shared());
    std::ofstream(m_prefix / "proc/stat") << "cpu  10 20 30 40 0 0 0 0 0 0\ncpu0 10 20 30 40 0 0 0 0 0 0\n";
    std::ofstream(Shared() / "cpuacct.stat") << "user 100\nsystem 50\n";
    std::ofstream(Shared() / "cpu.stat") << "nr_periods 40\nnr_throttled 1\nthrottled_time 2\n";
    std::ofstream(Shared() / "tasks") << "100\n101\n";
    ::setenv("XKT_FS_PREFIX", m_prefix.c_str(), 1);
  }
  ~Host() {
    ::unsetenv("XKT_FS_PREFIX");
    std::error_code ignored;
    fs::remove_all(m_prefix, ignored);
  }
  fs::path Shared() const { return m_prefix / "cg"; }

 private:
  fs::path m_prefix;
};

std::vector<System::Docker::Container> Containers(const Host& host, const std::string& prefix, int first, int count) {
  std::vector<System::Docker::Container> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = first; i < first + count; ++i) {
    System::Docker::Container container(prefix + std::to_string(i), {CGroupType::CPU, host.Shared().string()});
    container.AddLocation(CGroupType::Pids, host.Shared().string());
    out.push_back(std::move(container));
  }
  return out;
}

void BM_ContainerCPUCycle(benchmark::State& state) {
  const bool churned = state.range(0) != 0;
  Host host;
  System::Groups::DockerCPUGroup group(boost::posix_time::minutes(1), "Docker_CPU", "containers", false,
                                       Common::Metrics::CollectionType::Containers);
  System::Groups::DockerCGroup::SetExpirationCounter(0);
  std::vector<System::Docker::Container> listed;
  group.SetContainerLister([&] { return listed; });
  if (churned) {
    // Each container listed in two cycles: a baseline, then a record.
    for (int first = -CHURN_PER_CYCLE; first < CHURNED; first += CHURN_PER_CYCLE) {
      listed = Containers(host, "gone", first < 0 ? 0 : first, first < 0 ? CHURN_PER_CYCLE : 2 * CHURN_PER_CYCLE);
      group.GatherStatistics();
    }
  }
  listed = Containers(host, "steady", 0, LISTED);
  group.GatherStatistics();  // the baselines
  group.GatherStatistics();  // the first records: every container known
  for (auto _ : state) {
    group.GatherStatistics();
    benchmark::DoNotOptimize(group.GetMetrics().data());
  }
  state.counters["records"] = static_cast<double>(group.GetMetrics().size());
}
BENCHMARK(BM_ContainerCPUCycle)->ArgName("churned")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
