// The process table reader over the real /proc, beside a floor that only
// lists /proc and reads the same three files (status, stat, statm) of every
// process with bare system calls. Each pair runs with N extra sleeping
// children of this program (N = 1000 and 4000); "per_process" is the time per
// process read, so the reader's overhead is reader / floor and linearity
// shows as equal per-process figures for both N.
#include <benchmark/benchmark.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ProcessTableFloor.h"
#include "system/linux/proc/ProcPidStat.h"

namespace {

using ProcessBench::Pool;
using ProcessBench::ReadEveryProcess;
using ProcessBench::SetPerProcess;

void BM_ProcessTableFloor(benchmark::State& state) {
  Pool().Resize(static_cast<std::size_t>(state.range(0)));
  std::size_t processes = 0;
  for (auto _ : state) {
    processes = ReadEveryProcess();
  }
  SetPerProcess(state, processes);
}

void BM_ProcessTableReader(benchmark::State& state) {
  Pool().Resize(static_cast<std::size_t>(state.range(0)));
  std::size_t processes = 0;
  for (auto _ : state) {
    System::Proc::ProcPidStat table;
    table.LoadAllStats();
    processes = table.GetProcesses().size();
    benchmark::DoNotOptimize(table);
  }
  SetPerProcess(state, processes);
}

// The parse half alone, on this program's own files.
void BM_ProcessParse(benchmark::State& state) {
  auto read = [](const char* path) {
    std::string text;
    std::array<char, 4096> buffer;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
  };
  const std::string status = read("/proc/self/status");
  const std::string stat = read("/proc/self/stat");
  const std::string statm = read("/proc/self/statm");
  for (auto _ : state) {
    System::Proc::ProcPidStats record;
    benchmark::DoNotOptimize(System::Proc::ProcPidStat::ParseProcess("/proc/self", status, stat, statm, record));
    benchmark::DoNotOptimize(record);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::unsetenv("XKT_FS_PREFIX");
  // Floor and reader side by side for each N, so both see the same table.
  for (const int children : {1000, 4000}) {
    benchmark::RegisterBenchmark("BM_ProcessTableFloor", BM_ProcessTableFloor)->Arg(children);
    benchmark::RegisterBenchmark("BM_ProcessTableReader", BM_ProcessTableReader)->Arg(children);
  }
  benchmark::RegisterBenchmark("BM_ProcessParse", BM_ProcessParse);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Pool().Resize(0);
  return 0;
}
