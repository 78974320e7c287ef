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

#include "system/linux/proc/ProcPidStat.h"

namespace {

// Sleeping children, killed with this program even when it dies early.
class Children {
 public:
  ~Children() { Resize(0); }

  void Resize(std::size_t count) {
    while (m_pids.size() > count) {
      ::kill(m_pids.back(), SIGKILL);
      ::waitpid(m_pids.back(), nullptr, 0);
      m_pids.pop_back();
    }
    const pid_t parent = ::getpid();
    while (m_pids.size() < count) {
      const pid_t pid = ::fork();
      if (pid < 0) {
        throw std::runtime_error("fork failed");
      }
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
          ::_exit(1);
        }
        char arg0[] = "sleep";
        char arg1[] = "3600";
        char* argv[] = {arg0, arg1, nullptr};
        ::execvp("sleep", argv);
        ::_exit(127);
      }
      m_pids.push_back(pid);
    }
  }

 private:
  std::vector<pid_t> m_pids;
};

Children& Pool() {
  static Children children;
  return children;
}

bool IsNumeric(const char* name) {
  if (*name == '\0') {
    return false;
  }
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') {
      return false;
    }
  }
  return true;
}

// Reads a file to its end into a reused buffer; returns the bytes read.
std::size_t ReadAll(const char* path, std::array<char, 4096>& buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return 0;
  }
  std::size_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) {
      break;
    }
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return total;
}

// The floor: what any reader of the three files must pay.
std::size_t ReadEveryProcess() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    throw std::runtime_error("cannot list /proc");
  }
  std::array<char, 4096> buffer;
  char path[320];
  std::size_t processes = 0;
  std::size_t bytes = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsNumeric(entry->d_name)) {
      continue;
    }
    for (const char* file : {"status", "stat", "statm"}) {
      std::snprintf(path, sizeof(path), "/proc/%s/%s", entry->d_name, file);
      bytes += ReadAll(path, buffer);
    }
    ++processes;
  }
  ::closedir(dir);
  benchmark::DoNotOptimize(bytes);
  return processes;
}

void SetPerProcess(benchmark::State& state, std::size_t processes) {
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["per_process"] = benchmark::Counter(
      static_cast<double>(processes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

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
