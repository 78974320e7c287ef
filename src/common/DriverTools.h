#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/Config/Collection/DataBufferConfig.h"
#include "common/Config/Collection/DataStreamingConfig.h"
#include "common/Config/Collection/ProcessDataConfig.h"
#include "common/metrics/MetricGroupDescription.h"
#include "common/utils/Wakeup.h"

namespace Common {

namespace ZooKeeper {
class Client;
}
namespace Kafka {
class KafkaClient;
}
namespace Plugin {
class ManagerInterface;
}
class MetricGroupScheduler;

// Pause between two attempts to reach ZooKeeper.
inline constexpr std::chrono::milliseconds SLEEP_ON_ERROR_TIME{30000};
// Longest step of a wait that watches the interrupt flag.
inline constexpr std::chrono::milliseconds MAX_THREAD_SLEEP_TIME{100};
inline constexpr std::chrono::milliseconds DEFAULT_HEARTBEAT_INTERVAL{300000};
inline constexpr const char* DEFAULT_HEARTBEAT_TOPIC = "Heartbeat";
inline constexpr std::uint32_t DEFAULT_HIRES_INTERVAL_MS = 0;

// The waits of the runtime tools and of the ZooKeeper client they create. The
// defaults are the agent's fixed timings; in-process tests shorten them.
struct DriverToolsTimings {
  std::chrono::milliseconds sleepOnError = SLEEP_ON_ERROR_TIME;
  // Unset: the ZooKeeper client's own timings.
  std::optional<std::chrono::seconds> zooKeeperConnectionTimeout;
  std::optional<std::chrono::milliseconds> zooKeeperRetryPause;
  std::optional<std::chrono::milliseconds> zooKeeperMissingNodePause;
};

// Owner of the collector's long-lived runtime objects (ZooKeeper client, Kafka
// client, metric scheduler, plug-in manager), of the settings taken from the
// ZooKeeper configuration and of the interrupt flag that a termination signal
// sets and every long-running activity watches.
//
// The driver creates one on the main thread and keeps it until shutdown; all
// operations run there. Only the interrupt flag is written from elsewhere
// (the signal handler). The configuration step (UpdateForNewConfiguration)
// reaches the outside through the virtual operations, so that a subclass can
// stand in for ZooKeeper and Kafka.
class DriverTools {
 public:
  using KafkaOptions = std::vector<std::pair<std::string, std::string>>;
  using PluginManagerFactory = std::function<std::unique_ptr<Plugin::ManagerInterface>()>;

  explicit DriverTools(DriverToolsTimings timings = {});
  // Stops the plug-in manager and the scheduler, closes the ZooKeeper and
  // Kafka clients, then releases them. A termination signal arriving
  // meanwhile still sets the interrupt flag; the tools are unregistered from
  // the signal handler only after everything has stopped.
  virtual ~DriverTools();
  DriverTools(const DriverTools&) = delete;
  DriverTools& operator=(const DriverTools&) = delete;

  // Creates the ZooKeeper client, the Kafka client, the scheduler and the
  // plug-in manager, replacing any earlier ones; opens, connects and starts
  // nothing.
  void InitializeTools(const std::string& zookeeperConnection, const std::string& guid, const std::string& rootPath,
                       KafkaOptions kafkaOptions);

  ZooKeeper::Client* Zookeeper() { return m_zooKeeper.get(); }
  std::shared_ptr<Kafka::KafkaClient> Kafka() { return m_kafkaClient; }
  MetricGroupScheduler* MetricScheduler() { return m_metricScheduler.get(); }
  // Wires the scheduler to the interrupt descriptor and the driver's
  // wake-up; the caller starts it.
  void SetMetricScheduler(std::unique_ptr<MetricGroupScheduler> scheduler);
  // May be null: no plug-ins are described or reported then.
  Plugin::ManagerInterface* PluginManager() { return m_pluginManager.get(); }
  // Wires the manager to the driver's wake-up; the caller starts it.
  void SetPluginManager(std::unique_ptr<Plugin::ManagerInterface> manager);
  // How InitializeTools and the driver's restarts make a plug-in manager. By
  // default the manager of the configuration directory, whose plug-in runs
  // end at the interrupt flag; an empty factory makes none.
  void SetPluginManagerFactory(PluginManagerFactory factory) { m_pluginManagerFactory = std::move(factory); }
  std::unique_ptr<Plugin::ManagerInterface> MakePluginManager() const;

  std::chrono::nanoseconds GetHeartbeatInterval() const { return m_heartbeatInterval; }
  void SetHeartbeatInterval(std::chrono::nanoseconds interval) { m_heartbeatInterval = interval; }
  std::uint32_t GetHiResIntervalMS() const { return m_hiResIntervalMS; }
  void SetHiResIntervalMS(std::uint32_t interval) { m_hiResIntervalMS = interval; }
  const std::string& GetHeartbeatTopic() const { return m_heartbeatTopic; }
  const std::string& GetMetricTopic() const { return m_metricTopic; }
  const std::string& GetKafkaConnectionString() const { return m_kafkaConnectionString; }
  const Config::Collection::DataBufferConfig& GetDataBufferConfiguration() const { return m_dataBufferConfiguration; }
  const Config::Collection::DataStreamingConfig& GetDataStreamingConfiguration() const {
    return m_dataStreamingConfiguration;
  }
  const Config::Collection::ProcessDataConfig& GetProcessDataConfiguration() const { return m_processDataConfig; }
  void SetProcessDataConfiguration(const Config::Collection::ProcessDataConfig& config) {
    m_processDataConfig = config;
  }

  // Set by a termination signal, never cleared. Safe in a signal handler:
  // an atomic store and one write to the interrupt descriptor.
  void SetInterrupt() {
    m_interrupt.store(true);
    m_interruptLatch.Notify();
  }
  bool IsInterrupted() const { return m_interrupt.load(); }
  // What the ZooKeeper client and the scheduler watch.
  const std::atomic<bool>* GetInterrupt() const { return &m_interrupt; }
  // Readable from the moment the interrupt flag is set, for good: sleeps
  // that a termination must end include it in their wait.
  int GetInterruptDescriptor() const { return m_interruptLatch.Descriptor(); }

  // What the driver's supervision loop sleeps on. The tools wire it to the
  // events the loop acts on: the ZooKeeper client raises it on a change of
  // its configuration, broker list or session; the plug-in manager when its
  // set of plug-ins changes or its monitor ends; the scheduler when its
  // thread ends. The interrupt flag is not among them: waits include
  // GetInterruptDescriptor instead.
  Utils::Wakeup& DriverWakeup() { return m_driverWakeup; }
  // Sleeps until the driver's wake-up is raised, the interrupt flag is set,
  // or the system clock reaches the deadline (Wakeup::SystemTime::max(): no
  // deadline).
  void WaitForDriverEvent(Utils::Wakeup::SystemTime deadline);

  // Connects the Kafka client to the broker list last read from ZooKeeper.
  virtual void KafkaConnect();
  // An empty configuration: heartbeats every 300 s on "Heartbeat", nothing else.
  virtual void HeatbeatsOnly();
  // Sets the logging threshold; an unknown name is logged and changes nothing.
  virtual void SetLogLevel(const std::string& level);
  // Metric topic first, then the heartbeat topic; failures propagate.
  virtual void RegisterKafkaTopics(const std::string& heartbeatTopic, const std::string& metricTopic);
  // Waits until ZooKeeper is connected and has published a broker list, then
  // returns the configuration document; null when the interrupt flag cut the
  // wait short. Never throws for an unreachable ZooKeeper.
  virtual nlohmann::json GetZookeeperConfig();

  // The configuration step: waits for the configuration and applies it.
  // Never throws; failures are logged and give an empty or partial list.
  std::vector<Metrics::MetricGroupDescription> UpdateForNewConfiguration();
  std::vector<Metrics::MetricGroupDescription> UpdateForNewConfiguration(nlohmann::json& configuration);
  // One entry of "MetricGroups". Throws std::runtime_error or the JSON
  // library's error for an entry that cannot be used.
  Metrics::MetricGroupDescription ParseMetricGroupDescription(const nlohmann::json& entry);
  // One description per plug-in of a running plug-in manager.
  std::vector<Metrics::MetricGroupDescription> UpdateForNewPluginConfiguration(const std::string& topic,
                                                                               std::uint32_t interval);

 protected:
  // For subclasses that stand in for ZooKeeper.
  void SetKafkaConnectionString(const std::string& brokers) { m_kafkaConnectionString = brokers; }

 private:
  // Before the objects that raise them, so that they outlive them.
  Utils::Wakeup m_interruptLatch;
  Utils::Wakeup m_driverWakeup;
  std::string m_kafkaConnectionString;
  std::unique_ptr<ZooKeeper::Client> m_zooKeeper;
  std::shared_ptr<Kafka::KafkaClient> m_kafkaClient;
  std::unique_ptr<MetricGroupScheduler> m_metricScheduler;
  std::unique_ptr<Plugin::ManagerInterface> m_pluginManager;
  std::chrono::nanoseconds m_heartbeatInterval{0};
  Config::Collection::DataBufferConfig m_dataBufferConfiguration;
  Config::Collection::ProcessDataConfig m_processDataConfig;
  Config::Collection::DataStreamingConfig m_dataStreamingConfiguration;
  std::string m_heartbeatTopic;
  std::string m_metricTopic;
  std::atomic<bool> m_interrupt{false};
  std::uint32_t m_hiResIntervalMS = DEFAULT_HIRES_INTERVAL_MS;

  DriverToolsTimings m_timings;
  PluginManagerFactory m_pluginManagerFactory;
};

}  // namespace Common
