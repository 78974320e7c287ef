/*
 * Drives the collector's configuration cycle. It builds a ZooKeeper client, a Kafka client, a
 * metric scheduler and a plug-in manager that share one interrupt flag and one driver wakeup. It
 * waits in ZooKeeper until a broker list is present, connects Kafka, and turns the configuration
 * document into metric group descriptions. Values are read strictly: numbers must be JSON numbers,
 * intervals whole 32-bit values, and flags strings. A fault in the global settings returns an
 * empty list, while a faulty metric group drops only that group.
 */
#include "common/DriverTools.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include "common/Kafka/KafkaClient.h"
#include "common/MetricGroupScheduler.h"
#include "common/Plugin/Manager.h"
#include "common/SignalControlUtilities.h"
#include "common/ZooKeeper/Client.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/JsonText.h"

namespace Common {

namespace {

using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::info;
using Common::Logging::Log;
using nlohmann::json;

// These are the Hi-Res intervals the configuration may ask for, in milliseconds. A value of 0
// turns Hi-Res off for every group, as ParseMetricGroupDescription shows. Any value not in this
// list falls back to the default instead of failing.
constexpr std::uint32_t VALID_HIRES_INTERVALS_MS[] = {0, 1000, 2000, 5000, 15000, 30000};

// The configuration's intervals and thresholds are JSON numbers. The library
// would also turn a boolean into 0 or 1; that is refused with the library's
// own kind of type error, as a string is.
const json& RequireNumber(const json& value) {
  if (!value.is_number()) {
    throw json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(), &value);
  }
  // The argument is returned so that a call can be chained, as in RequireNumber(x).get<double>().
  return value;
}

// Intervals are whole numbers from 0 to 4294967295. The library would convert
// anything else anyway (-1 to 4294967295, 4294967296 to 0, 1.5 to 1), which
// turns a typing error into a heartbeat every pass or none for a century; such
// a value fails its read like a value of the wrong type. A number written with
// a fraction or an exponent is accepted when its value is whole (60000.0, 6e4).
std::uint32_t ReadUint32(const json& value) {
  // The limit is held in 64 bits, so comparing it with a larger unsigned value cannot wrap.
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
  RequireNumber(value);
  // Each branch checks the range in the form the library holds the number in. For example,
  // 4294967296 fails as unsigned and -1 fails as signed.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= MAX) {
      return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0 && static_cast<std::uint64_t>(number) <= MAX) {
      return static_cast<std::uint32_t>(number);
    }
  } else {
    const double number = value.get<double>();
    // NaN and infinity fail isfinite. 60000.0 passes because trunc leaves it unchanged, while 1.5
    // fails because trunc gives 1.0. The upper bound is exactly representable as a double, so the
    // cast below stays in range.
    if (std::isfinite(number) && number >= 0 && number <= static_cast<double>(MAX) && std::trunc(number) == number) {
      return static_cast<std::uint32_t>(number);
    }
  }
  throw std::runtime_error("The number " + Utils::DumpJson(value) + " is not an integer from 0 to " +
                           std::to_string(MAX));
}

// The configuration's flags are strings: "true" in any letter case is true,
// anything else false; a JSON boolean is a type error.
bool ReadFlag(const json& value) {
  // get<std::string> throws a type error for a boolean or a number. "TRUE" and "True" are true,
  // while "yes" and "1" are false.
  return boost::algorithm::iequals(value.get<std::string>(), "true");
}

bool IsEmptyDocument(const json& configuration) {
  // null, {} and [] count as empty and lead to heartbeats only. A scalar such as 0 or "" is not
  // empty here and goes on to the later checks.
  return configuration.is_null() || ((configuration.is_object() || configuration.is_array()) && configuration.empty());
}

}  // namespace

// The default factory builds a plug-in manager tied to this object's interrupt flag. The lambda
// captures this, so it may be called only while this object lives.
DriverTools::DriverTools(DriverToolsTimings timings)
    : m_timings(timings), m_pluginManagerFactory([this] { return std::make_unique<Plugin::Manager>(&m_interrupt); }) {}

DriverTools::~DriverTools() {
  Log::Get()(debug) << "Stopping the Driver Tools.";
  // Each part is stopped or closed before any is released, in the order manager, scheduler,
  // ZooKeeper, Kafka. Each is checked first, because InitializeTools may never have run.
  if (m_pluginManager) {
    m_pluginManager->Stop();
  }
  if (m_metricScheduler) {
    m_metricScheduler->Stop();
  }
  if (m_zooKeeper) {
    m_zooKeeper->Close();
  }
  if (m_kafkaClient) {
    m_kafkaClient->Close();
  }
  m_pluginManager.reset();
  m_metricScheduler.reset();
  m_kafkaClient.reset();
  m_zooKeeper.reset();
  // Only now, with nothing left that a signal could need to interrupt: a
  // termination signal during the shutdown still sets the flag that the
  // waits above watch. The flag itself lives until this object is gone.
  SignalControlUtilities::UnregisterDriverTools(this);
}

void DriverTools::InitializeTools(const std::string& zookeeperConnection, const std::string& guid,
                                  const std::string& rootPath, KafkaOptions kafkaOptions) {
  ZooKeeper::ClientTimings zooKeeperTimings;
  // Only the timings set in m_timings replace the client's values. Unset optionals keep what
  // ClientTimings holds by default.
  if (m_timings.zooKeeperConnectionTimeout) {
    zooKeeperTimings.connectionTimeout = *m_timings.zooKeeperConnectionTimeout;
  }
  if (m_timings.zooKeeperRetryPause) {
    zooKeeperTimings.retryPause = *m_timings.zooKeeperRetryPause;
  }
  if (m_timings.zooKeeperMissingNodePause) {
    zooKeeperTimings.missingNodePause = *m_timings.zooKeeperMissingNodePause;
  }
  m_zooKeeper =
      std::make_unique<ZooKeeper::Client>(zookeeperConnection, guid, rootPath, &m_interrupt, zooKeeperTimings);
  // The ZooKeeper client, the scheduler and the plug-in manager all signal the same
  // m_driverWakeup, which WaitForDriverEvent waits on.
  m_zooKeeper->SetChangeWakeup(&m_driverWakeup);
  // The client is shared because the scheduler is handed a copy of this pointer.
  m_kafkaClient = std::make_shared<Kafka::KafkaClient>(std::move(kafkaOptions));
  SetMetricScheduler(std::make_unique<MetricGroupScheduler>(m_kafkaClient, &m_interrupt));
  // Going through the setters attaches the wakeups. A factory that yields null leaves no manager,
  // and that later means no plug-in groups.
  SetPluginManager(MakePluginManager());
}

void DriverTools::SetMetricScheduler(std::unique_ptr<MetricGroupScheduler> scheduler) {
  if (scheduler) {
    // The scheduler gets both the interrupt latch's descriptor and the driver wakeup. A null
    // scheduler is stored as it is.
    scheduler->SetWakeups(m_interruptLatch.Descriptor(), &m_driverWakeup);
  }
  m_metricScheduler = std::move(scheduler);
}

void DriverTools::SetPluginManager(std::unique_ptr<Plugin::ManagerInterface> manager) {
  if (manager) {
    manager->SetChangeWakeup(&m_driverWakeup);
  }
  m_pluginManager = std::move(manager);
}

void DriverTools::WaitForDriverEvent(Utils::Wakeup::SystemTime deadline) {
  m_driverWakeup.WaitUntil(deadline, m_interruptLatch.Descriptor());
}

std::unique_ptr<Plugin::ManagerInterface> DriverTools::MakePluginManager() const {
  // With no factory set, no manager is made, and SetPluginManager stores null.
  if (!m_pluginManagerFactory) {
    return nullptr;
  }
  return m_pluginManagerFactory();
}

void DriverTools::KafkaConnect() {
  if (!m_kafkaClient) {
    throw std::runtime_error("The kafka client has not been created.");
  }
  Log::Get()(debug) << "Connecting to the kafka stream.";
  // The broker list used here is the one GetZookeeperConfig stored last. This runs for every
  // configuration, so the client is given the current list each time.
  m_kafkaClient->Connect(m_kafkaConnectionString);
  Log::Get()(debug) << "Kafka setup complete.";
}

void DriverTools::HeatbeatsOnly() {
  // The default topic and interval are set even without a Kafka client. A failed topic
  // registration is only logged, so the caller still returns normally.
  m_heartbeatTopic = DEFAULT_HEARTBEAT_TOPIC;
  m_heartbeatInterval = DEFAULT_HEARTBEAT_INTERVAL;
  if (!m_kafkaClient) {
    return;
  }
  try {
    m_kafkaClient->RegisterTopic(m_heartbeatTopic);
  } catch (const std::exception& e) {
    Log::Get()(error) << "Unable register topic in kafka. Error: " << e.what();
  }
}

void DriverTools::SetLogLevel(const std::string& level) {
  auto& log = Log::Get();
  Logging::SeverityLevels severity;
  try {
    // An unknown level name is logged, and the current severity is kept.
    severity = log.StringToSeverity(level);
  } catch (const std::exception& e) {
    log(error) << "Unable to set log level. Error: " << e.what();
    return;
  }
  log.SetSeverityLevel(severity);
}

void DriverTools::RegisterKafkaTopics(const std::string& heartbeatTopic, const std::string& metricTopic) {
  if (!m_kafkaClient) {
    throw std::runtime_error("The kafka client has not been created.");
  }
  // The metric topic is registered first. If that throws, the heartbeat topic is not registered,
  // and the caller logs the error and drops the configuration.
  m_kafkaClient->RegisterTopic(metricTopic);
  m_kafkaClient->RegisterTopic(heartbeatTopic);
}

json DriverTools::GetZookeeperConfig() {
  auto& log = Log::Get();
  if (!m_zooKeeper) {
    throw std::runtime_error("The zookeeper client has not been created.");
  }
  // Runs until it returns a document or is stopped. With a session it waits for a non-empty broker
  // list; without one it reopens the session, sleeping sleepOnError after each attempt that fails
  // to connect.
  for (;;) {
    if (m_zooKeeper->Connected()) {
      // The change flag is cleared before the list is read. A change that arrives after the read
      // still sets the flag, so the wait below sees it.
      m_zooKeeper->ResetKafkaConfigChanges();
      std::string brokers = m_zooKeeper->GetKafkaConnectionString();
      log(debug) << "Validating kafka configuration";
      bool sessionLost = false;
      while (brokers.empty() && !sessionLost) {
        log(debug) << "Sleeping until valid kafka connection string is pushed down.";
        // The change flag is polled every MAX_THREAD_SLEEP_TIME. An interrupt returns a null
        // document, and on the first cycle the caller then stops at the empty broker string.
        while (!m_zooKeeper->KafkaConfigChanges()) {
          if (IsInterrupted()) {
            return json();
          }
          // Without a session no watch can announce a broker list: connect
          // again, which also reads the list anew.
          if (!m_zooKeeper->Connected()) {
            sessionLost = true;
            break;
          }
          Utils::Clock::InterruptibleSleep(MAX_THREAD_SLEEP_TIME, &m_interrupt);
        }
        if (!sessionLost) {
          m_zooKeeper->ResetKafkaConfigChanges();
          brokers = m_zooKeeper->GetKafkaConnectionString();
        }
      }
      if (!sessionLost) {
        log(debug) << "Valid kafka configuration found in zookeeper.";
        // The broker list is stored only once it is non-empty, so an earlier list stays in use
        // until then.
        m_kafkaConnectionString = brokers;
        // The general change flag is cleared before the document is read, for the same reason as
        // the Kafka flag above.
        m_zooKeeper->ResetConfigChanges();
        return m_zooKeeper->GetConfig();
      }
      log(debug) << "Lost the zookeeper session while waiting for a kafka connection string.";
    }

    log(debug) << "Initialize zookeeper.";
    try {
      // Open errors are logged, not thrown. If the session came up, the loop goes straight back to
      // the top to read the broker list; otherwise it sleeps, and a false result from the sleep
      // ends the wait with a null document.
      m_zooKeeper->Open();
      log(debug) << "Zookeeper initialization successful";
    } catch (const std::exception& e) {
      log(error) << "Error processing ZooKeeperClient configuration. Error: " << e.what();
    }
    if (IsInterrupted()) {
      return json();
    }
    if (m_zooKeeper->Connected()) {
      continue;
    }
    if (!Utils::Clock::InterruptibleSleep(m_timings.sleepOnError, &m_interrupt)) {
      return json();
    }
  }
}

std::vector<Metrics::MetricGroupDescription> DriverTools::UpdateForNewConfiguration() {
  json configuration = GetZookeeperConfig();
  return UpdateForNewConfiguration(configuration);
}

std::vector<Metrics::MetricGroupDescription> DriverTools::UpdateForNewConfiguration(json& configuration) {
  auto& log = Log::Get();
  std::vector<Metrics::MetricGroupDescription> descriptions;

  // A wait that a termination signal cut short before any broker list came.
  if (m_kafkaConnectionString.empty()) {
    return descriptions;
  }

  try {
    // A failed connection ends this configuration with no groups. The next configuration calls
    // KafkaConnect again.
    KafkaConnect();
  } catch (const std::exception& e) {
    log(error) << "Unable to connect to the kafka stream: " << e.what();
    return descriptions;
  }

  if (IsEmptyDocument(configuration)) {
    // An empty document still needs the connection made above, because HeatbeatsOnly registers the
    // default heartbeat topic with the client.
    HeatbeatsOnly();
    return descriptions;
  }

  // The document is serialised only when debug lines are kept, so a large document costs nothing
  // otherwise.
  if (log.Keeps(debug)) {
    log(debug) << "Parsing new configuration: " << Utils::DumpJson(configuration);
  }

  // A level given on the command line wins over the document. A LogLevel that is not a string
  // throws from get, is logged here, and leaves the level unchanged.
  if (configuration.contains("LogLevel") && !log.GetCommandLineOverride()) {
    try {
      SetLogLevel(configuration.at("LogLevel").get<std::string>());
    } catch (const std::exception& e) {
      log(error) << "Unable to set log level. Error: " << e.what();
    }
  }

  try {
    // Both topics are required. A missing topic, or one that is not a string, drops the whole
    // configuration before any interval is read.
    if (!configuration.contains("MetricTopic") || !configuration.contains("HeartbeatTopic")) {
      throw std::runtime_error("Metric or Heartbeat topic information is missing from the configuration");
    }
    m_heartbeatTopic = configuration.at("HeartbeatTopic").get<std::string>();
    m_metricTopic = configuration.at("MetricTopic").get<std::string>();
    RegisterKafkaTopics(m_heartbeatTopic, m_metricTopic);
  } catch (const std::exception& e) {
    log(error) << "Unable to register topics in kafka: " << e.what();
    return descriptions;
  }

  try {
    if (configuration.contains("HeartbeatIntervalSeconds")) {
      // std::chrono converts the seconds into m_heartbeatInterval's own unit. For example, 30
      // becomes 30000 when counted in milliseconds.
      m_heartbeatInterval = std::chrono::seconds(ReadUint32(configuration.at("HeartbeatIntervalSeconds")));
    } else {
      log(info) << "Using default heartbeat interval (ms): " << DEFAULT_HEARTBEAT_INTERVAL.count();
      m_heartbeatInterval = DEFAULT_HEARTBEAT_INTERVAL;
    }
    if (configuration.contains("HiResIntervalMS")) {
      const std::uint32_t interval = ReadUint32(configuration.at("HiResIntervalMS"));
      bool valid = false;
      // The value is compared with each accepted entry. For example, 2000 is kept and 3000 is
      // logged and replaced by the default. A negative or fractional value throws in ReadUint32
      // and drops the configuration.
      for (const auto accepted : VALID_HIRES_INTERVALS_MS) {
        valid = valid || interval == accepted;
      }
      if (valid) {
        m_hiResIntervalMS = interval;
      } else {
        log(error) << "Invalid Hi-Res interval: " << interval
                   << " Using default Hi-Res interval (ms): " << DEFAULT_HIRES_INTERVAL_MS;
        m_hiResIntervalMS = DEFAULT_HIRES_INTERVAL_MS;
      }
    } else {
      log(info) << "Using default Hi-Res interval (ms): " << DEFAULT_HIRES_INTERVAL_MS;
      m_hiResIntervalMS = DEFAULT_HIRES_INTERVAL_MS;
    }
  } catch (const std::exception& e) {
    log(error) << "Unable to parse global intervals from the configuration: " << e.what();
    return descriptions;
  }

  try {
    // A parse failure drops the configuration. On success, the Kafka client is told about the new
    // settings.
    m_dataBufferConfiguration.Parse(configuration);
  } catch (const std::exception& e) {
    log(error) << "Unable to parse data buffer settings from the configuration: " << e.what();
    return descriptions;
  }
  if (m_kafkaClient) {
    try {
      m_kafkaClient->DataBufferConfigChanged(m_dataBufferConfiguration);
    } catch (const std::exception& e) {
      // A cache directory that cannot be created (an agent that does not run
      // as root) must not cost every metric: the data buffer is switched off
      // and the configuration goes on, so that messages are sent without a
      // cache. The next configuration tries the directory again.
      log(error) << "Unable to parse data buffer settings from the configuration: " << e.what();
      // The parsed size limit is kept and only buffering is turned off. A failure of this second
      // call is logged as well, and the configuration still goes on.
      m_dataBufferConfiguration =
          Config::Collection::DataBufferConfig(m_dataBufferConfiguration.GetMaxBufferSizeMB(), false);
      try {
        m_kafkaClient->DataBufferConfigChanged(m_dataBufferConfiguration);
      } catch (const std::exception& disableError) {
        log(error) << "Unable to parse data buffer settings from the configuration: " << disableError.what();
      }
    }
  }

  try {
    // Parsing and handing over share one try block, so a failure in either step drops the
    // configuration.
    m_dataStreamingConfiguration.Parse(configuration);
    if (m_kafkaClient) {
      m_kafkaClient->DataStreamingConfigChanged(m_dataStreamingConfiguration);
    }
  } catch (const std::exception& e) {
    log(error) << "Unable to parse data streaming settings from the configuration: " << e.what();
    return descriptions;
  }

  // Without MetricGroups, only the global settings above take effect and no group is returned.
  if (!configuration.contains("MetricGroups")) {
    log(error) << "No metric groups were found in the configuration";
    return descriptions;
  }

  // This stays 0 unless a group named "Plugin" appears. With several such groups, the last one
  // read sets the interval, and an interval of 0 keeps plug-ins off.
  std::uint32_t pluginInterval = 0;
  // Iterating a JSON value walks an array's elements and an object's member
  // values in key order.
  for (const auto& entry : configuration.at("MetricGroups")) {
    try {
      auto description = ParseMetricGroupDescription(entry);
      // The "Plugin" entry is not a group of its own. It only sets the interval for the running
      // plug-ins that are added after the loop.
      if (description.GetGroupName() == "Plugin") {
        pluginInterval = description.GetCollectionInterval();
        continue;
      }
      // Process_Data is parsed into m_processDataConfig as well as into a description. A failure
      // there drops the group too, because the push comes afterwards.
      if (description.GetGroupName() == "Process_Data") {
        m_processDataConfig.Parse(entry);
        m_processDataConfig.Log(debug);
      }
      descriptions.push_back(std::move(description));
    } catch (const std::exception& e) {
      log(error) << "An error occurred parsing configuration from zookeeper. Some metric groups may not be collected: "
                 << e.what();
    }
  }

  if (pluginInterval != 0) {
    log(debug) << "Plugin metrics collection is activated. Collection Interval is " << pluginInterval << "ms.";
    // Plug-in descriptions use the same metric topic and are appended after the configured groups.
    auto plugins = UpdateForNewPluginConfiguration(m_metricTopic, pluginInterval);
    descriptions.insert(descriptions.end(), plugins.begin(), plugins.end());
  }
  return descriptions;
}

Metrics::MetricGroupDescription DriverTools::ParseMetricGroupDescription(const json& entry) {
  auto& log = Log::Get();
  // Only the name and the interval are required. Any other key that is absent leaves the
  // description as its constructor made it.
  if (!entry.contains("GroupName")) {
    throw std::runtime_error("Unable to find json tag GroupName. The Json is not valid.");
  }
  const auto name = entry.at("GroupName").get<std::string>();
  log(debug) << "Found GroupName: " << name;

  if (!entry.contains("CollectionIntervalMS")) {
    throw std::runtime_error("Unable to find json tag CollectionIntervalMS. The Json is not valid for metric group: " +
                             name);
  }
  const std::uint32_t interval = ReadUint32(entry.at("CollectionIntervalMS"));
  log(debug) << "Found CollectionIntervalMS for group " << name << ": " << interval;

  // The description takes m_metricTopic, which UpdateForNewConfiguration sets before parsing any
  // group. So groups must be parsed after the topics are read.
  Metrics::MetricGroupDescription description(name, m_metricTopic, interval);

  if (entry.contains("Config")) {
    description.SetOptionalConfig(entry.at("Config").get<std::string>());
    log(debug) << "Found optional configuration for group " << name << ": " << description.GetOptionalConfig();
  }
  if (entry.contains("byResource")) {
    description.SetCollectResources(ReadFlag(entry.at("byResource")));
    log(debug) << "Resource collection state for group " << name << ": " << description.GetCollectResources();
  }
  if (entry.contains("HiRes")) {
    // Hi-Res is granted only when the global Hi-Res interval is not 0. For example, HiRes "true"
    // with HiResIntervalMS 0 gives false.
    description.SetHiRes(ReadFlag(entry.at("HiRes")) && m_hiResIntervalMS != 0);
    log(debug) << "Hi-Res collection state for group " << name << ": " << description.GetHiRes();
  }
  if (entry.contains("CollectionType")) {
    description.SetCollectionType(entry.at("CollectionType").get<std::string>());
  }
  if (entry.contains("byPartition")) {
    description.SetCollectPartitions(ReadFlag(entry.at("byPartition")));
    log(debug) << "Partition collection state for group " << name << ": " << description.GetCollectPartitions();
  }
  if (entry.contains("ReduceBy")) {
    const auto metric = entry.at("ReduceBy").get<std::string>();
    // "none", in any letter case, sets no reduction and needs no threshold. ReduceBy is the last
    // key read, so returning here skips nothing else.
    if (boost::algorithm::iequals(metric, "none")) {
      return description;
    }
    if (!entry.contains("ReduceByThreshold")) {
      throw std::runtime_error(
          "Unable to find json tag ReduceByThreshold when ReduceBy tag is set. The Json is not valid for metric "
          "group: " +
          name);
    }
    // The threshold may be any non-negative number, fractions included. A negative threshold fails
    // the whole group.
    const double threshold = RequireNumber(entry.at("ReduceByThreshold")).get<double>();
    if (!(threshold >= 0)) {
      throw std::runtime_error("ReduceByThreshold value is not valid. The Json is not valid for metric group: " + name);
    }
    description.SetReduceByPair({metric, threshold});
    log(debug) << "Reduce by state for group " << name << ": metric: " << metric << " threshold: " << threshold;
  }
  return description;
}

std::vector<Metrics::MetricGroupDescription> DriverTools::UpdateForNewPluginConfiguration(const std::string& topic,
                                                                                          std::uint32_t interval) {
  std::vector<Metrics::MetricGroupDescription> descriptions;
  // No manager, or one that is not alive, gives no plug-in groups. Otherwise each running plug-in
  // becomes one group named after it, marked as a plug-in group, with the shared topic and
  // interval.
  if (!m_pluginManager || !m_pluginManager->IsAlive()) {
    return descriptions;
  }
  for (const auto& name : m_pluginManager->getRunningPluginNames()) {
    Metrics::MetricGroupDescription description(name, topic, interval);
    description.SetPluginMetricGroup(true);
    descriptions.push_back(std::move(description));
  }
  return descriptions;
}

}  // namespace Common
