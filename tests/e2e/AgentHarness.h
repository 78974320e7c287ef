#pragma once

// Runs the built agent as a child process against the test peers: a
// configuration directory and log directory of its own, the ZooKeeper node
// tree written by an operator session, signals and exit status.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace E2E {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const std::string ROOT = "/darnu_master_v2";

// A configuration document with the sections every usable one has.
inline nlohmann::json Configuration(const std::string& metricTopic, const std::string& heartbeatTopic,
                                    unsigned heartbeatSeconds, nlohmann::json groups) {
  nlohmann::json document = {{"HeartbeatTopic", heartbeatTopic},
                             {"HeartbeatIntervalSeconds", heartbeatSeconds},
                             {"DataBuffer", {{"enabled", false}, {"max_size_mb", 10}}},
                             {"DataStreaming", {{"type", "Continuous"}, {"start_time", 0}, {"end_time", 0}}},
                             {"MetricGroups", std::move(groups)}};
  if (!metricTopic.empty()) {
    document["MetricTopic"] = metricTopic;
  }
  return document;
}

// The agent binary, started with -c CONF -l LOGS -e and further arguments;
// standard output (the echoed log) goes to a file of the temporary directory.
// A wrapper command, when given, starts the agent (for example to run it as
// another user).
class Agent {
 public:
  Agent(const TestSupport::TempDir& temp, std::vector<std::string> extra, std::vector<std::string> wrapper = {})
      : m_out(temp.path() / ("agent-" + std::to_string(++Counter()) + ".out")) {
    fs::create_directories(temp.path() / "logs");
    std::vector<std::string> args = std::move(wrapper);
    for (const auto& arg : {std::string(DARNU_BINARY_PATH), std::string("-c"), (temp.path() / "conf").string(),
                            std::string("-l"), (temp.path() / "logs").string(), std::string("-e")}) {
      args.push_back(arg);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, temp.path().c_str());
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      throw std::runtime_error("cannot start the agent");
    }
    m_started = std::chrono::steady_clock::now();
  }
  ~Agent() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::string Output() const { return TestSupport::ReadFile(m_out); }
  bool Logged(const std::string& text) const { return Output().find(text) != std::string::npos; }
  bool WaitLogged(const std::string& text, std::chrono::milliseconds timeout) const {
    return TestSupport::WaitFor([&] { return Logged(text); }, timeout, 50ms);
  }
  std::size_t Count(const std::string& text) const {
    const std::string out = Output();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) {
      ++n;
    }
    return n;
  }
  // Lines that hold the text, whole.
  std::vector<std::string> Lines(const std::string& text) const {
    std::vector<std::string> lines;
    std::istringstream in(Output());
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  void Signal(int signal) const { ::kill(m_pid, signal); }
  std::chrono::steady_clock::time_point Started() const { return m_started; }

  // The exit status (0..255), or -1 when it did not end in time (then killed)
  // or ended by a signal.
  int Wait(std::chrono::milliseconds timeout) {
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
      if (done == m_pid) {
        m_pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = 0;
        return -1;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

 private:
  static int& Counter() {
    static int counter = 0;
    return counter;
  }
  fs::path m_out;
  pid_t m_pid = 0;
  std::chrono::steady_clock::time_point m_started;
};

// "GUID=..." of guid.properties; empty when there is none.
inline std::string GuidOf(const fs::path& conf) {
  const std::string text = TestSupport::ReadFile(conf / "guid.properties");
  std::smatch match;
  static const std::regex LINE(R"(GUID=([0-9a-fA-F-]{36}))");
  return std::regex_search(text, match, LINE) ? match[1].str() : "";
}

inline void WriteZookeeperProperties(const TestSupport::TempDir& temp, const std::string& connect) {
  temp.Write("conf/zookeeper.properties", "ZooKeeperConnectionString=" + connect + "\nZNodePath=" + ROOT + "\n");
}

}  // namespace E2E
