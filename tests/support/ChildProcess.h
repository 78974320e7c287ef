#pragma once

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

// A real process for the /proc readers to find: a program started from the
// search path with its arguments (no shell), killed and reaped when the
// object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  // The child runs in a process group of its own, so that what it started
  // itself (the sleep of "sh -c 'sleep 60; true'") goes with it and does not
  // hold the test's output open after the test has ended.
  ~ChildProcess() {
    if (m_pid > 0) {
      ::kill(-m_pid, SIGKILL);
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // posix_spawnp's result, 0 on success. posix_spawnp returns as soon as the
  // child has replaced its memory, which is before the kernel has laid out the
  // new program's arguments: until then /proc/<pid>/cmdline reads empty. Start
  // waits until the command line is there (30 s at most, for a busy machine).
  int Start(const std::vector<std::string>& arguments) {
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& argument : copies) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    const int result = ::posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (result == 0) {
      m_pid = pid;
      WaitForCommandLine();
    }
    return result;
  }

  pid_t Pid() const { return m_pid; }

 private:
  void WaitForCommandLine() const {
    const std::string path = "/proc/" + std::to_string(m_pid) + "/cmdline";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream file(path);
      if (file.get() != std::ifstream::traits_type::eof()) {
        return;
      }
      // A child that has already ended never shows one.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        return;
      }
      ::usleep(1000);
    }
  }

  pid_t m_pid = 0;
};

}  // namespace TestSupport
