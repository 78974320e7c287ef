#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Common::Utils {

struct CommandResult {
  bool started = false;  // false when the program could not be started
  int exitStatus = -1;   // exit code, or 128 + signal number when killed by a signal
  std::string output;    // standard output
};

// Runs a program with an argument list, without a shell, so that text from
// outside the agent (a file name, a container id) is never interpreted as
// shell syntax. args[0] is looked up on PATH when it holds no "/". Standard
// error goes where the agent's own goes unless mergeStderr is set. The child
// is always reaped.
CommandResult RunCommand(const std::vector<std::string>& args, bool mergeStderr = false);

// Starts a program as RunCommand does, with its standard output on a new
// pipe: true with the child's id and the pipe's read end (close-on-exec),
// which the caller reads, closes, and then reaps the child with ReapChild.
// The child starts with the broken-pipe signal at its default action even
// though the agent ignores it, as every program expects. `program`, when not
// empty, is run in place of args[0], which the child still sees as its name.
bool StartReadingChild(const std::vector<std::string>& args, bool mergeStderr, pid_t& pid, int& readFd,
                       const std::string& program = "");
// Waits for the child: its exit code, 128 + the signal number when a signal
// ended it, or -1.
int ReapChild(pid_t pid);

}  // namespace Common::Utils
