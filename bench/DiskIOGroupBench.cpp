// One cycle of the "Disk_IO" group (read /proc/diskstats, difference,
// records, reduction) on a host with 64 disks of 4 partitions each and 64
// loop devices that the whitelist leaves out.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/utils/Clock.h"
#include "system/linux/groups/IOGroup.h"

namespace {

namespace fs = std::filesystem;

constexpr int DISKS = 64;
constexpr int PARTITIONS = 4;
constexpr int LOOPS = 64;

std::string Line(int major, int minor, const std::string& name, unsigned long long base) {
  std::string line = std::to_string(major) + " " + std::to_string(minor) + " " + name;
  for (int column = 0; column < 17; ++column) {
    line.push_back(' ');
    line.append(std::to_string(base + static_cast<unsigned long long>(column)));
  }
  line.push_back('\n');
  return line;
}

// A 20-field diskstats; `step` advances the counters, every other disk only
// a little, so that the reduction has quiet and busy devices.
std::string DiskstatsText(int step) {
  std::string text;
  for (int loop = 0; loop < LOOPS; ++loop) {
    text += Line(7, loop, "loop" + std::to_string(loop), 0);
  }
  for (int disk = 0; disk < DISKS; ++disk) {
    const std::string name =
        "sd" + std::string(1, static_cast<char>('a' + disk / 26)) + std::string(1, static_cast<char>('a' + disk % 26));
    const unsigned long long grow = (disk % 2 == 0 ? 100000ULL : 1ULL) * static_cast<unsigned long long>(step);
    text += Line(8, disk * 16, name, 1000000ULL + grow);
    for (int partition = 1; partition <= PARTITIONS; ++partition) {
      text += Line(8, disk * 16 + partition, name + std::to_string(partition), 1000ULL + grow / 4);
    }
  }
  return text;
}

class DiskstatsFiles {
 public:
  DiskstatsFiles() {
    std::string pattern = (fs::temp_directory_path() / "darnu-diskio-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    m_dir = pattern;
    Advance();
  }
  ~DiskstatsFiles() {
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }
  void Advance() {
    const fs::path next = m_dir / "diskstats.next";
    std::ofstream(next) << DiskstatsText(++m_step);
    fs::rename(next, Path());
  }
  fs::path Path() const { return m_dir / "diskstats"; }

 private:
  fs::path m_dir;
  int m_step = 0;
};

void BM_DiskIOGroupCycle(benchmark::State& state) {
  const bool reduce = state.range(0) != 0;
  DiskstatsFiles files;
  // Cycles one minute apart on the clock seam, so that the reduction's rate
  // has an interval to divide by.
  boost::posix_time::ptime now = boost::posix_time::time_from_string("2024-03-05 10:00:00");
  Common::Utils::Clock::SetOverrides({[&now] { return now; }, {}, {}});
  System::Groups::IOGroup group(files.Path().string(), 20, boost::posix_time::seconds(60), "Disk_IO", "metrics", true,
                                true, {reduce ? "Data_Total" : "None", 10.0});
  group.AddNameToWhitelist("sd");
  group.GatherStatistics();
  group.DoCalculations();
  for (auto _ : state) {
    state.PauseTiming();
    files.Advance();
    now += boost::posix_time::minutes(1);
    state.ResumeTiming();
    group.GatherStatistics();
    benchmark::DoNotOptimize(group.DoCalculations());
  }
  state.counters["records"] = static_cast<double>(group.GetMetrics().size());
  Common::Utils::Clock::ResetOverrides();
}
BENCHMARK(BM_DiskIOGroupCycle)->Arg(0)->Arg(1)->ArgName("reduce")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
