#pragma once

// Runtime tools whose ZooKeeper and Kafka side is replaced by a record of the
// calls, so that the configuration step can be driven with any document.

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/Plugin/ManagerFwd.h"

namespace RuntimeTest {

class RecordingDriverTools : public Common::DriverTools {
 public:
  RecordingDriverTools() { SetKafkaConnectionString("broker1:9092"); }

  void KafkaConnect() override {
    calls.push_back("KafkaConnect");
    if (!connectFailure.empty()) {
      throw std::runtime_error(connectFailure);
    }
  }
  void HeatbeatsOnly() override {
    calls.push_back("HeatbeatsOnly");
    DriverTools::HeatbeatsOnly();
  }
  void SetLogLevel(const std::string& level) override {
    calls.push_back("SetLogLevel " + level);
    DriverTools::SetLogLevel(level);
  }
  void RegisterKafkaTopics(const std::string& heartbeatTopic, const std::string& metricTopic) override {
    calls.push_back("RegisterKafkaTopics " + heartbeatTopic + " " + metricTopic);
    if (!registerFailure.empty()) {
      throw std::runtime_error(registerFailure);
    }
  }
  nlohmann::json GetZookeeperConfig() override {
    calls.push_back("GetZookeeperConfig");
    return document;
  }

  // As after a configuration wait that a termination signal cut short.
  void ForgetBrokers() { SetKafkaConnectionString(""); }

  std::vector<std::string> calls;
  std::string connectFailure;
  std::string registerFailure;
  nlohmann::json document;
};

// A plug-in manager that knows a fixed list of plug-ins.
class FakePluginManager : public Common::Plugin::ManagerInterface {
 public:
  FakePluginManager(bool alive, std::vector<std::string> names) : m_alive(alive), m_names(std::move(names)) {}

  void Start() override { m_alive = true; }
  void Stop() override {
    m_alive = false;
    ++stops;
  }
  bool IsAlive() const override { return m_alive; }
  bool IsEnabled() const override { return true; }
  bool ConfigChanges() override { return false; }
  void setConfigChanged(bool) override {}
  std::vector<std::string> getRunningPluginNames() override { return m_names; }
  std::vector<Common::Plugin::InstanceMetadata> getPluginInstanceMetadata() override { return {}; }
  std::shared_ptr<Common::Plugin::Instance> getPluginInstanceByName(const std::string&) override { return nullptr; }

  int stops = 0;

 private:
  bool m_alive;
  std::vector<std::string> m_names;
};

}  // namespace RuntimeTest
