#include "common/Plugin/PluginProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace Common::Plugin {

namespace {

constexpr int POLL_STEP_MS = 100;
constexpr std::chrono::milliseconds WAIT_STEP_MAX(100);
constexpr std::chrono::milliseconds TERMINATE_GRACE(1000);

std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// The child's standard descriptors are set up by dup2 onto 0, 1 and 2; a
// source descriptor among them (the agent started with closed standard
// streams) would be overwritten before it is used.
int MoveAboveStandardDescriptors(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  if (moved < 0) {
    throw std::runtime_error(ErrorText(error));
  }
  return moved;
}

// posix_spawn starts the child with a vfork-like clone and reports a failed
// exec as its result, so nothing runs in the child between fork and exec but
// the listed actions; safe in a process full of threads.
int Spawn(pid_t* pid, const char* program, char* const argv[], int stdoutFd, int stderrFd) {
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    return rc;
  }
  posix_spawnattr_t attributes;
  rc = ::posix_spawnattr_init(&attributes);
  if (rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return rc;
  }

  rc = ::posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (rc == 0 && stderrFd >= 0) {
    rc = ::posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  }
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  // A group of its own lets the agent end the plug-in together with anything
  // it started. The agent's blocked and ignored signals are not handed on.
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t allSignals;
  sigfillset(&allSignals);
  if (rc == 0) {
    rc =
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigmask(&attributes, &noSignals);
  }
  if (rc == 0) {
    rc = ::posix_spawnattr_setsigdefault(&attributes, &allSignals);
  }
  if (rc == 0) {
    rc = ::posix_spawn(pid, program, &actions, &attributes, argv, environ);
  }
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

PluginProcess::PluginProcess(const std::string& path, int stderrFd) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(ErrorText(errno));
  }
  int readFd = -1;
  int writeFd = -1;
  int ownStderrFd = -1;
  try {
    readFd = MoveAboveStandardDescriptors(fds[0]);
    fds[0] = -1;
    writeFd = MoveAboveStandardDescriptors(fds[1]);
    fds[1] = -1;
    if (stderrFd >= 0 && stderrFd <= STDERR_FILENO) {
      ownStderrFd = ::fcntl(stderrFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (ownStderrFd < 0) {
        throw std::runtime_error(ErrorText(errno));
      }
      stderrFd = ownStderrFd;
    }
  } catch (...) {
    CloseFd(fds[0]);
    CloseFd(fds[1]);
    CloseFd(readFd);
    CloseFd(writeFd);
    throw;
  }

  std::string program = path;
  char* direct[] = {program.data(), nullptr};
  pid_t pid = -1;
  int rc = Spawn(&pid, program.c_str(), direct, writeFd, stderrFd);
  if (rc == ENOEXEC) {
    // A script without an interpreter line: the shell reads the file, whose
    // name reaches it as one argument after "--", never as command text.
    std::string shell = "/bin/sh";
    std::string endOfOptions = "--";
    char* viaShell[] = {shell.data(), endOfOptions.data(), program.data(), nullptr};
    rc = Spawn(&pid, shell.c_str(), viaShell, writeFd, stderrFd);
  }
  CloseFd(writeFd);
  CloseFd(ownStderrFd);
  if (rc != 0) {
    CloseFd(readFd);
    throw std::runtime_error(ErrorText(rc));
  }
  m_pid = pid;
  m_readFd = readFd;
}

PluginProcess::~PluginProcess() {
  End();
}

PluginProcess::ReadResult PluginProcess::Read(std::string& output, const std::atomic<bool>* interrupt,
                                              const StopCheck& stop) {
  char buffer[READ_SIZE];
  for (;;) {
    if ((interrupt != nullptr && interrupt->load()) || (stop && stop())) {
      return ReadResult::INTERRUPTED;
    }
    pollfd entry{m_readFd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, POLL_STEP_MS);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return ReadResult::READ_ERROR;
    }
    if (ready == 0) {
      continue;
    }
    const ssize_t count = ::read(m_readFd, buffer, sizeof(buffer));
    if (count > 0) {
      output.append(buffer, static_cast<std::size_t>(count));
      return ReadResult::DATA;
    }
    if (count == 0) {
      return ReadResult::END;
    }
    if (errno == EINTR || errno == EAGAIN) {
      continue;
    }
    return ReadResult::READ_ERROR;
  }
}

bool PluginProcess::Wait(const std::atomic<bool>* interrupt, const StopCheck& stop) {
  const auto stopped = [&] { return (interrupt != nullptr && interrupt->load()) || (stop && stop()); };
  // Closing first lets a child still writing see a broken pipe rather than
  // block on a full one that nobody reads.
  ClosePipe();
  if (!m_reaped) {
    // A pidfd becomes readable when the child exits, so the wait needs no
    // polling delay; kernels without it fall back to short sleeps.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
    if (pidFd >= 0) {
      bool exited = false;
      while (!exited) {
        if (stopped()) {
          ::close(pidFd);
          End();
          return false;
        }
        pollfd entry{pidFd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, POLL_STEP_MS);
        exited = ready > 0 || (ready < 0 && errno != EINTR);
      }
      ::close(pidFd);
    }
  }
  std::chrono::milliseconds step(1);
  while (!m_reaped && !Exited()) {
    if (stopped()) {
      End();
      return false;
    }
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, WAIT_STEP_MAX);
  }
  Reap();
  return true;
}

void PluginProcess::End() {
  ClosePipe();
  if (m_reaped || m_pid <= 0) {
    return;
  }
  ::kill(-m_pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + TERMINATE_GRACE;
  while (!Exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!m_reaped) {
    // The leader is not reaped yet, so its process group id cannot have been
    // reused: this reaches only what the plug-in left behind.
    ::kill(-m_pid, SIGKILL);
    Reap();
  }
}

void PluginProcess::ClosePipe() {
  CloseFd(m_readFd);
}

bool PluginProcess::Exited() {
  if (m_reaped) {
    return true;
  }
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) {
      // ECHILD: reaped elsewhere (SIGCHLD ignored); nothing left to wait for.
      m_reaped = true;
      return true;
    }
  }
}

void PluginProcess::Reap() {
  if (m_reaped || m_pid <= 0) {
    return;
  }
  int status = 0;
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_reaped = true;
}

}  // namespace Common::Plugin
