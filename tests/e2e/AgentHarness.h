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
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peers/Peers.h"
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
  // 0 once it has been waited for.
  pid_t Pid() const { return m_pid; }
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

// The peers of one run: a ZooKeeper server whose node tree names the test
// broker (started with `topics`), the agent's connection file in `temp`, and
// its GUID file when a GUID is given.
struct Peers {
  Peers(const TestSupport::TempDir& temp, const std::vector<TestPeers::KafkaTestBroker::Topic>& topics,
        const std::string& guid = "")
      : broker(1, topics), admin(zk.ConnectString()) {
    admin.Tree(ROOT, broker.Bootstrap());
    WriteZookeeperProperties(temp, zk.ConnectString());
    if (!guid.empty()) {
      temp.Write("conf/guid.properties", "GUID=" + guid + "\n");
    }
  }
  TestPeers::ZooKeeperServer zk;
  TestPeers::KafkaTestBroker broker;
  TestPeers::ZkAdmin admin;
};

inline std::vector<nlohmann::json> Payloads(const std::vector<TestPeers::KafkaRecord>& records) {
  std::vector<nlohmann::json> out;
  for (const auto& record : records) {
    out.push_back(nlohmann::json::parse(record.payload));
  }
  return out;
}

// Polls the topic until a record satisfies the predicate; every poll reads
// the topic from the start. Records that are not JSON count as a failure.
inline std::optional<nlohmann::json> WaitForRecord(const std::string& bootstrap, const std::string& topic,
                                                   const std::function<bool(const nlohmann::json&)>& wanted,
                                                   std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& record :
         TestPeers::ConsumeRecords(bootstrap, topic, std::numeric_limits<std::size_t>::max(), 3s)) {
      nlohmann::json payload;
      try {
        payload = nlohmann::json::parse(record.payload);
      } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << "a record that is not JSON: " << e.what();
        return std::nullopt;
      }
      if (wanted(payload)) {
        return payload;
      }
    }
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

// The installed plug-in files (schemas and an empty identifier cache) and one
// definition whose program is the given shell script, `<name>.sh` in `temp`.
inline void InstallPlugin(const TestSupport::TempDir& temp, const std::string& name, const std::string& script) {
  const fs::path plugin = temp.path() / "conf" / "plugin";
  fs::create_directories(plugin / "schema");
  fs::create_directories(plugin / "definitions.d");
  fs::copy(fs::path(DARNU_SOURCE_DIR) / "config" / "plugin" / "schema", plugin / "schema",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  if (!fs::exists(plugin / "identifiers.json")) {
    fs::copy_file(fs::path(DARNU_SOURCE_DIR) / "config" / "plugin" / "identifiers.json", plugin / "identifiers.json");
  }
  const fs::path program = temp.Write(name + ".sh", "#!/bin/sh\n" + script);
  fs::permissions(program, fs::perms(0755));
  temp.Write("conf/plugin/definitions.d/" + name + ".json",
             nlohmann::json{{"name", name}, {"pluginLocation", program.string()}}.dump());
}

}  // namespace E2E
