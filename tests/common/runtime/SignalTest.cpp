// Termination signals sent to a real child process (SignalChild.cpp) that
// registers its runtime tools and waits as the agent's main thread does.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// The child with a pipe to its standard input and one from its standard
// output; killed and reaped when the object goes away.
class Child {
 public:
  explicit Child(std::vector<std::string> args, bool ignoreHangUp = false) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv;
    args.insert(args.begin(), DARNU_SIGNAL_CHILD);
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid < 0) {
      throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      // As a no-hang-up wrapper leaves it; exec keeps an ignored signal
      // ignored.
      ::signal(SIGHUP, ignoreHangUp ? SIG_IGN : SIG_DFL);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_toChild = in[1];
    m_fromChild = out[0];
  }
  ~Child() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      Wait();
    }
    ::close(m_toChild);
    ::close(m_fromChild);
  }

  void Signal(int signal) { ASSERT_EQ(::kill(m_pid, signal), 0); }
  void Continue() { ASSERT_EQ(::write(m_toChild, "\n", 1), 1); }

  // Reads output until a line equal to `line` arrives or the time is up;
  // returns whether it arrived. Everything read is kept in Output().
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (HasLine(line)) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) {
        return false;
      }
      pollfd fd{m_fromChild, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char buffer[512];
      const ssize_t n = ::read(m_fromChild, buffer, sizeof(buffer));
      if (n <= 0) {
        return HasLine(line);
      }
      m_output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const std::string& Output() const { return m_output; }

  // The raw wait status once the child has ended.
  int Wait() {
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = 0;
    return status;
  }
  bool Running() {
    int status = 0;
    return ::waitpid(m_pid, &status, WNOHANG) == 0;
  }

 private:
  bool HasLine(const std::string& line) const {
    return ("\n" + m_output).find("\n" + line + "\n") != std::string::npos;
  }

  pid_t m_pid = 0;
  int m_toChild = -1;
  int m_fromChild = -1;
  std::string m_output;
};

std::string TerminationLine(int signal) {
  return "log 2 Termination has been requested with signal " + std::to_string(signal);
}

TEST(TerminationSignals, EachSignalSetsTheFlagAndIsReported) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    Child child({});
    ASSERT_TRUE(child.WaitForLine("ready")) << child.Output();
    child.Signal(signal);
    ASSERT_TRUE(child.WaitForLine(TerminationLine(signal))) << child.Output();
    ASSERT_TRUE(child.WaitForLine("shutting down")) << child.Output();
    child.Continue();
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << "the handler never ends the process; " << child.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(TerminationSignals, HangUpIgnoredAtStartStaysIgnored) {
  Child child({}, true);
  ASSERT_TRUE(child.WaitForLine("ready")) << child.Output();
  child.Signal(SIGHUP);
  // The child polls its flag every 10 ms; a hang-up that got through would be
  // reported well within this time.
  EXPECT_FALSE(child.WaitForLine(TerminationLine(SIGHUP), 500ms)) << child.Output();
  EXPECT_TRUE(child.Running());
  child.Signal(SIGTERM);
  EXPECT_TRUE(child.WaitForLine(TerminationLine(SIGTERM))) << child.Output();
}

TEST(TerminationSignals, SecondSignalDuringShutdownIsHarmless) {
  Child child({});
  ASSERT_TRUE(child.WaitForLine("ready")) << child.Output();
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.WaitForLine("shutting down")) << child.Output();
  // Arrives during the shutdown (typically interrupting its blocking read,
  // which it resumes): still handled, since the shutdown may be waiting on
  // something that watches the flag, and changes nothing else.
  child.Signal(SIGINT);
  std::this_thread::sleep_for(100ms);
  child.Continue();
  ASSERT_TRUE(child.WaitForLine("last signal 2")) << child.Output();
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(child.Output().find("log 1 Stopping the Driver Tools."), std::string::npos) << child.Output();
}

TEST(TerminationSignals, NothingIsInstalledWithoutRegisteredTools) {
  Child child({"--no-register"});
  ASSERT_TRUE(child.WaitForLine("ready")) << child.Output();
  EXPECT_NE(child.Output().find("log 3 Unable to register asynchronous signals handlers.\n\n"), std::string::npos)
      << child.Output();
  child.Signal(SIGTERM);
  const int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "the default action still applies";
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
