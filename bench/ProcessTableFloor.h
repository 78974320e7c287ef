#pragma once

// Shared by the process benchmarks: a pool of sleeping children that makes
// the process table as large as a busy host's, and the floor every reader of
// the process table pays: listing /proc and reading each process's files
// with bare system calls, without parsing.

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

namespace ProcessBench {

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

inline Children& Pool() {
  static Children children;
  return children;
}

inline bool IsNumeric(const char* name) {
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
inline std::size_t ReadAll(const char* path, std::array<char, 4096>& buffer) {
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

// Which files of each process the floor reads besides status, stat and statm.
struct FloorFiles {
  bool io = false;
  bool cmdline = false;
};

// The floor: what any reader of the files must pay.
inline std::size_t ReadEveryProcess(FloorFiles extra = {}) {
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
    for (const char* file : {"status", "stat", "statm", "io", "cmdline"}) {
      if ((file[0] == 'i' && !extra.io) || (file[0] == 'c' && !extra.cmdline)) {
        continue;
      }
      std::snprintf(path, sizeof(path), "/proc/%s/%s", entry->d_name, file);
      bytes += ReadAll(path, buffer);
    }
    ++processes;
  }
  ::closedir(dir);
  benchmark::DoNotOptimize(bytes);
  return processes;
}

// "per_process": time per process of one pass.
inline void SetPerProcess(benchmark::State& state, std::size_t processes) {
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["per_process"] = benchmark::Counter(
      static_cast<double>(processes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace ProcessBench
