#pragma once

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

}  // namespace Common::Utils
