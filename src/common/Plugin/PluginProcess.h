#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

namespace Common::Plugin {

// One started plug-in program: the file at `path` is executed as it is (no
// shell parses the path), in a process group of its own, with standard input
// from /dev/null, standard output on a pipe to the agent and standard error on
// the given descriptor (the agent's own when it is negative). A file without
// an interpreter line ("#!") that the kernel refuses with ENOEXEC is run as
// "/bin/sh -- path", as a shell would do.
//
// Once constructed, the pipe is closed and the child reaped on every path: the
// destructor ends a child that is still running (see End).
class PluginProcess {
 public:
  // Throws a runtime error with the system's description of the error when
  // the program cannot be started.
  PluginProcess(const std::string& path, int stderrFd);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  // Asked at every step of a wait: true stops the wait as the interrupt flag
  // does (for example when the child's output has grown past a limit).
  using StopCheck = std::function<bool()>;

  enum class ReadResult { DATA, END, READ_ERROR, INTERRUPTED };
  // Appends what one read of the pipe gives to `output`. Waits for data in
  // short steps and answers INTERRUPTED, without reading, once *interrupt is
  // set or the stop check answers true. READ_ERROR keeps errno of the failed
  // read.
  ReadResult Read(std::string& output, const std::atomic<bool>* interrupt, const StopCheck& stop = nullptr);

  // Closes the pipe and waits until the child exits. Returns false when the
  // interrupt flag was set or the stop check answered true first; the child
  // has then been ended.
  bool Wait(const std::atomic<bool>* interrupt, const StopCheck& stop = nullptr);

  // Ends the child's process group: SIGTERM, a short grace, then SIGKILL for
  // whatever is left of the group; reaps the child. Idempotent.
  void End();

  pid_t pid() const { return m_pid; }

  // Bytes asked for by one read of the pipe.
  static constexpr std::size_t READ_SIZE = 4096;

 private:
  void ClosePipe();
  bool Exited();  // the child has exited (not yet reaped)
  void Reap();

  pid_t m_pid = -1;
  int m_readFd = -1;
  bool m_reaped = false;
};

}  // namespace Common::Plugin
