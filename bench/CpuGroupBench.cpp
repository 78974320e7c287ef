// One cycle of the "CPU" group (read /proc/stat, difference, records) on a
// host with 256 processors.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/groups/CPUProcessorGroup.h"

namespace {

namespace fs = std::filesystem;

constexpr int PROCESSORS = 256;

// A /proc/stat of PROCESSORS processors; `step` advances every counter, so
// that two snapshots give a difference on every processor.
std::string StatText(int step) {
  std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
  for (int cpu = 0; cpu < PROCESSORS; ++cpu) {
    // Each counter is base times column plus step times column; for cpu 2, column 3 and step 50
    // that is 1,002,000*3 + 150 = 3,006,150, so each Advance adds 50 times the column.
    const unsigned long long base = 1000000ULL + static_cast<unsigned long long>(cpu) * 1000ULL;
    text.append("cpu").append(std::to_string(cpu));
    for (unsigned long long column = 1; column <= 10; ++column) {
      text.push_back(' ');
      text.append(std::to_string(base * column + static_cast<unsigned long long>(step) * column));
    }
    text.push_back('\n');
  }
  // The trailing non-processor lines, laid out as in /proc/stat.
  text +=
      "intr 123456789 0 0 0\nctxt 987654321\nbtime 1709647200\nprocesses 424242\nprocs_running 3\n"
      "procs_blocked 0\nsoftirq 5000 1 2 3 4 5 6 7 8 9 10\n";
  return text;
}

class StatFiles {
 public:
  StatFiles() {
    std::string pattern = (fs::temp_directory_path() / "darnu-cpu-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    m_dir = pattern;
    // Writes the step-0 snapshot, so the stat file exists before a group is built on its path.
    Advance();
  }
  ~StatFiles() {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  // Replaces "stat" by the next snapshot, every counter 50 steps further.
  void Advance() {
    // The snapshot goes to a side file and is renamed over stat, so a reader opens either the
    // whole old text or the whole new one.
    const fs::path next = m_dir / "stat.next";
    std::ofstream(next) << StatText(m_step);
    m_step += 50;
    fs::rename(next, Path());
  }
  fs::path Path() const { return m_dir / "stat"; }

 private:
  fs::path m_dir;
  int m_step = 0;
};

void BM_CpuGroupCycle(benchmark::State& state) {
  const bool resources = state.range(0) != 0;
  StatFiles files;
  System::Groups::CPUProcessorGroup group(files.Path().string(), boost::posix_time::seconds(60), "CPU", "metrics",
                                          resources);
  // An untimed first cycle, so every timed cycle has an earlier snapshot to take a difference
  // from.
  group.GatherStatistics();
  group.DoCalculations();
  for (auto _ : state) {
    // Writing the next snapshot is kept out of the measured time.
    state.PauseTiming();
    files.Advance();
    state.ResumeTiming();
    group.GatherStatistics();
    benchmark::DoNotOptimize(group.DoCalculations());
  }
  state.counters["records"] = static_cast<double>(group.GetMetrics().size());
}
BENCHMARK(BM_CpuGroupCycle)->Arg(1)->Arg(0)->ArgName("resources")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
