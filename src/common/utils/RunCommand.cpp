/*
 * Starts child programs with posix_spawnp, with their standard output on a close-on-exec pipe, and
 * collects their exit status. StartReadingChild builds the pipe, the file actions and the spawn
 * attributes, and hands back the read end. RunCommand drains that pipe to end of file, closes it,
 * and only then reaps the child with ReapChild, so the child is never left blocked on a full pipe
 * while the agent waits for it.
 */
#include "common/utils/RunCommand.h"

#include <cerrno>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Common::Utils {

namespace {

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

int ReapChild(pid_t pid) {
  int status = 0;
  // EINTR repeats the wait; any other failure, such as a pid that is not a child of this process,
  // gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL (9) gives 137, as a shell reports it.
    return 128 + WTERMSIG(status);
  }
  return -1;
}

bool StartReadingChild(const std::vector<std::string>& args, bool mergeStderr, pid_t& pid, int& readFd,
                       const std::string& program) {
  if (args.empty()) {
    return false;
  }
  int fds[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of every spawned program; the dup2 file action gives the
  // child a copy without that flag as its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  int reader = fds[0];
  int writeFd = fds[1];

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    CloseFd(reader);
    CloseFd(writeFd);
    return false;
  }
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    CloseFd(reader);
    CloseFd(writeFd);
    return false;
  }
  ::posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);
  if (mergeStderr) {
    ::posix_spawn_file_actions_adddup2(&actions, writeFd, STDERR_FILENO);
  }
  // An ignored signal stays ignored across exec; the agent ignores the
  // broken-pipe signal for its own sake only.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  // posix_spawnp uses vfork/clone and is safe in a threaded process, unlike a
  // plain fork followed by allocations in the child.
  const int rc =
      ::posix_spawnp(&pid, program.empty() ? argv[0] : program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or read would never see end of file
  // while the agent itself still holds a writer.
  CloseFd(writeFd);
  if (rc != 0) {
    CloseFd(reader);
    return false;
  }
  readFd = reader;
  return true;
}

CommandResult RunCommand(const std::vector<std::string>& args, bool mergeStderr) {
  CommandResult result;
  pid_t pid = -1;
  int readFd = -1;
  if (!StartReadingChild(args, mergeStderr, pid, readFd)) {
    return result;
  }

  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readFd, buffer, sizeof(buffer));
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      break;
    }
  }
  CloseFd(readFd);
  result.exitStatus = ReapChild(pid);
  // A program that cannot be executed makes the spawned child exit with 127.
  result.started = true;
  return result;
}

}  // namespace Common::Utils
