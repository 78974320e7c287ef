#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "common/Config/CommandLineArgs.h"
#include "common/Config/Conversion.h"
#include "common/Config/GuidConfig.h"
#include "common/Config/KafkaConfigFile.h"
#include "common/Config/SecretOptions.h"
#include "common/Config/Utilities.h"
#include "common/Config/ZookeeperConfigFile.h"
#include "common/DriverTools.h"
#include "common/Kafka/KafkaClient.h"
#include "common/MetricGroupScheduler.h"
#include "common/Plugin/Manager.h"
#include "common/Plugin/ManagerFwd.h"
#include "common/Plugin/PluginValidator.h"
#include "common/SignalControlUtilities.h"
#include "common/Version.h"
#include "common/ZooKeeper/Client.h"
#include "common/logging/Log.h"
#include "common/utils/ThreadName.h"
#include "common/utils/Utils.h"
#include "common/utils/Wakeup.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/HeartBeat.h"
#include "system/linux/MetricGroupFactory.h"
#include "system/linux/utility/MetricDump.h"
#include "system/linux/utility/OSRelease.h"
#include "system/linux/utility/Uname.h"

namespace Common::Logging {

// Three info lines at the top of every run's log: agent and host, operating
// system, machine and kernel.
void LogIDLine() {
  auto& log = Log::Get();
  log(info) << "darnu-collector version " << Common::GetVersionString() << " running on "
            << Common::Utils::GetHostName();

  // An os-release file that cannot be read or names no system, and a
  // redhat-release file that fails part way, leave the default name: the
  // identification must never keep the agent from starting.
  std::string osName = "Unknown Operating System Type";
  const std::string osRelease = System::getFSPrefix() + "/etc/os-release";
  std::error_code ignored;
  if (std::filesystem::status(osRelease, ignored).type() != std::filesystem::file_type::not_found) {
    try {
      System::Utility::OSRelease release;
      osName = release.GetValue("PRETTY_NAME");
    } catch (const std::exception&) {
    }
  } else {
    const std::string redhatRelease = System::getFSPrefix() + "/etc/redhat-release";
    if (std::filesystem::status(redhatRelease, ignored).type() != std::filesystem::file_type::not_found) {
      std::ifstream in(redhatRelease, std::ios::binary);
      std::string content;
      try {
        in.exceptions(std::ios::badbit);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.is_open()) {
          osName = content;
        }
      } catch (const std::exception&) {
      }
    }
  }
  log(info) << osName;

  try {
    const System::Utility::Uname uname;
    log(info) << uname.getMachine() << " " << uname.getNodeName() << " " << uname.getRelease() << " "
              << uname.getVersion();
  } catch (const std::exception& e) {
    log(warning) << "Unable to identify the kernel. Error: " << e.what();
  }
}

}  // namespace Common::Logging

namespace {

using Common::Config::CommandLineArgs;
using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::fatal;
using Common::Logging::info;
using Common::Logging::Log;
using Common::Metrics::MetricGroupDescription;
using SystemTime = std::chrono::system_clock::time_point;

const std::string DEFAULT_LOG_DIRECTORY = "/var/log/darnu/collector/";
const std::string CONFIG_DIRECTORY_ERROR = "Configuration directory error: ";
const std::string METRIC_DUMP_FILE = "MetricDump.csv";
// The pause between two passes while a duty is due on every pass (a
// heartbeat interval of 0); otherwise the loop sleeps until its next duty or
// an event.
constexpr std::chrono::nanoseconds DRIVER_LOOP_SLEEP{10000000};

// "00:05:00", "00:00:00.500000": hours of at least two digits, fractions only
// when there are any, a sign only when negative.
std::string FormatInterval(const boost::posix_time::time_duration& interval) {
  std::ostringstream text;
  auto* facet = new boost::posix_time::time_facet();
  facet->time_duration_format("%-%O:%M:%S%F");
  text.imbue(std::locale(text.getloc(), facet));
  text << interval;
  return text.str();
}

// The earliest moment at which `elapsed > interval` holds, measured from
// `since`.
SystemTime FirstAfter(SystemTime since, std::chrono::system_clock::duration interval) {
  return since + interval + std::chrono::system_clock::duration(1);
}

void UpdateMetricGroups(Common::DriverTools& tools, std::vector<MetricGroupDescription>& descriptions,
                        System::HeartBeat& /*record*/) {
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  for (const auto& group : groups) {
    tools.MetricScheduler()->AddMetricGroup(group);
    Log::Get()(debug) << "Added group " << group->GetName() << " to metric scheduler. Data being sent on topic "
                      << group->GetStreamTopic() << " at a rate of " << FormatInterval(group->GetCollectionInterval());
  }
}

// True when the heartbeat went out; false when it was skipped.
bool SendHeartbeat(Common::DriverTools& tools, System::HeartBeat& record) {
  record.CollectLoggedErrors();
  // A record that cannot be written costs this heartbeat only; keeping its
  // texts would make every later one fail alike. An unknown topic still ends
  // the agent.
  bool sent = true;
  try {
    tools.Kafka()->SerializeObjectToStream(tools.GetHeartbeatTopic(), &record);
  } catch (const Common::Kafka::SerializeError& e) {
    Log::Get()(error) << "Unable to serialize the heartbeat. It is skipped. Error: " << e.what();
    sent = false;
  }
  record.ClearErrorMessages();
  return sent;
}

std::uint64_t HeartbeatSeconds(const Common::DriverTools& tools) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(tools.GetHeartbeatInterval()).count());
}

// Start-up, supervision loop and shutdown of the collector. Returns 0 after an
// orderly shutdown, -1 after a start-up failure; anything else escapes.
int Driver(CommandLineArgs args) {
  auto& log = Log::Get();
  auto record = std::make_unique<System::HeartBeat>();
  record->Initialize();
  record->SetVersionString(Common::GetVersionString());

  std::string directory;
  try {
    directory = args.GetConfigDirectory();
    Common::Config::SetRootConfigurationDirectory(directory);
  } catch (const std::exception& e) {
    std::cout << args.GetUsage();
    log(fatal) << CONFIG_DIRECTORY_ERROR << e.what();
    std::cout << CONFIG_DIRECTORY_ERROR << e.what() << std::endl;
    return -1;
  }

  try {
    Common::Config::Conversion(directory, args.GetLogDirectory());
  } catch (const std::exception& e) {
    log(fatal) << "Conversion error: " << e.what();
    std::cout << "Conversion error: " << e.what() << std::endl;
    return -1;
  }

  std::string guid;
  std::string zookeeperConnection;
  std::string zookeeperPath;
  Common::DriverTools::KafkaOptions kafkaOptions;
  try {
    Common::Config::GuidConfig guidConfig(directory, "");
    Common::Config::ZookeeperConfigFile zookeeperConfig(directory + "/" + Common::Config::ZOOKEEPER_PROPERTIES_FILE);
    Common::Config::KafkaConfigFile kafkaConfig(directory + "/" + Common::Config::KAFKA_PROPERTIES_FILE);
    guidConfig.SetGuid();
    zookeeperConfig.ReadFile();
    kafkaConfig.ReadFile();
    guid = guidConfig.GetGuid();
    zookeeperConnection = zookeeperConfig.GetZookeeperConnection();
    zookeeperPath = zookeeperConfig.GetZookeeperPath();
    kafkaOptions = kafkaConfig.GetKafkaOptions();
    log(debug) << "Guid: " << guid;
    log(debug) << "Zookeeper connection string: " << zookeeperConnection;
    log(debug) << "Zookeeper ZNode: " << zookeeperPath;
    for (const auto& [key, value] : kafkaOptions) {
      log(debug) << "Kafka option key: " << key << " value: " << Common::Config::MaskSecretOption(key, value);
    }
  } catch (const std::exception& e) {
    log(fatal) << "Configuration file error: " << e.what();
    std::cout << "Configuration file error: " << e.what() << std::endl;
    return -1;
  }

  auto tools = std::make_unique<Common::DriverTools>();
  const std::atomic<bool>* interrupt = tools->GetInterrupt();
  tools->SetPluginManagerFactory([interrupt]() -> std::unique_ptr<Common::Plugin::ManagerInterface> {
    return std::make_unique<Common::Plugin::Manager>(interrupt);
  });
  tools->InitializeTools(zookeeperConnection, guid, zookeeperPath, kafkaOptions);
  tools->Kafka()->SetGUID(guid);

  Common::SignalControlUtilities::RegisterDriverTools(tools.get());
  Common::SignalControlUtilities::RegisterAsynchSignalHandlers();

  auto descriptions = std::make_unique<std::vector<MetricGroupDescription>>(tools->UpdateForNewConfiguration());
  UpdateMetricGroups(*tools, *descriptions, *record);
  record->SetConfigName(tools->Zookeeper()->GetConfigName());

  log(debug) << "Starting the metric scheduler.";
  tools->MetricScheduler()->Start();
  log(debug) << "Starting the plugin monitor.";
  if (tools->PluginManager() != nullptr) {
    tools->PluginManager()->Start();
  }
  record->SetInterval(HeartbeatSeconds(*tools));

  const std::uint32_t runFor = args.GetRunFor();
  const SystemTime deadline = std::chrono::system_clock::now() + std::chrono::seconds(runFor);
  SystemTime lastHeartbeat{};
  SystemTime lastLostMessage{};
  std::future<void> reconnection;

  for (;;) {
    if (runFor != 0 && std::chrono::system_clock::now() >= deadline) {
      // Ends the run exactly as a termination signal does: running plug-ins
      // are ended and every wait that watches the flag returns, so that the
      // shutdown cannot wait on them forever.
      tools->SetInterrupt();
      break;
    }
    if (tools->IsInterrupted()) {
      log(info) << "Termination has been requested with signal "
                << Common::SignalControlUtilities::GetTerminationSignal();
      break;
    }

    auto* manager = tools->PluginManager();
    if (manager != nullptr && manager->IsEnabled() && !manager->IsAlive()) {
      log(error) << "The plugin monitor is not running. Attempting to restart.";
      tools->SetPluginManager(tools->MakePluginManager());
      manager = tools->PluginManager();
      if (manager != nullptr) {
        manager->Start();
      }
    }

    if (!tools->MetricScheduler()->IsAlive()) {
      log(error) << "The metric scheduler is not running. Attempting to restart.";
      tools->SetMetricScheduler(std::make_unique<Common::MetricGroupScheduler>(tools->Kafka(), tools->GetInterrupt()));
      tools->MetricScheduler()->Start();
      UpdateMetricGroups(*tools, *descriptions, *record);
    }

    auto* zookeeper = tools->Zookeeper();
    if (zookeeper->ConfigChanges() || zookeeper->KafkaConfigChanges() ||
        (manager != nullptr && manager->ConfigChanges())) {
      log(info) << "The zookeeper or plugin configuration has changed. Reconfiguring collector.";
      tools->MetricScheduler()->Clear();
      *descriptions = tools->UpdateForNewConfiguration();
      UpdateMetricGroups(*tools, *descriptions, *record);
      if (tools->PluginManager() != nullptr) {
        tools->PluginManager()->setConfigChanged(false);
      }
      record->SetConfigName(zookeeper->GetConfigName());
      record->SetInterval(HeartbeatSeconds(*tools));
      lastHeartbeat = SystemTime{};
    }

    // The steps above may have waited for ZooKeeper; a signal that came
    // meanwhile is seen at the next pass.
    if (!tools->IsInterrupted()) {
      const auto interval =
          std::chrono::duration_cast<std::chrono::system_clock::duration>(tools->GetHeartbeatInterval());
      if (!zookeeper->Connected()) {
        const auto now = std::chrono::system_clock::now();
        if (now - lastLostMessage > interval) {
          log(error) << "Connection to zookeeper has been lost.";
          lastLostMessage = now;
        }
        if (!reconnection.valid() || reconnection.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
          Common::Utils::Wakeup* wakeup = &tools->DriverWakeup();
          reconnection = std::async(std::launch::async, [zookeeper, wakeup] {
            Common::Utils::NameThisThread("darnu-zk-retry");
            try {
              zookeeper->Open();
            } catch (...) {
              // The next pass notices that the session is still missing.
            }
            // Whatever came of it, the loop looks again at once.
            wakeup->Notify();
          });
        }
      }

      if (std::chrono::system_clock::now() - lastHeartbeat > interval) {
        // A reassignment to a node with the same text reconfigures nothing,
        // yet the heartbeat must name the node the agent now follows.
        record->SetConfigName(zookeeper->GetConfigName());
        record->SetPluginInstances(tools->PluginManager() != nullptr
                                       ? tools->PluginManager()->getPluginInstanceMetadata()
                                       : std::vector<Common::Plugin::InstanceMetadata>{});
        const bool sent = SendHeartbeat(*tools, *record);
        lastHeartbeat = std::chrono::system_clock::now();
        if (sent) {
          log(debug) << "Sent Heartbeat";
        }
      }
    }

    // Until the next duty: the end of the run time, the next heartbeat and,
    // while ZooKeeper is lost, the next lost-connection message. Everything
    // else that needs a pass raises the tools' wake-up or the interrupt.
    const auto now = std::chrono::system_clock::now();
    SystemTime wakeAt = runFor != 0 ? deadline : SystemTime::max();
    if (!tools->IsInterrupted()) {
      const auto interval =
          std::chrono::duration_cast<std::chrono::system_clock::duration>(tools->GetHeartbeatInterval());
      wakeAt = std::min(wakeAt, FirstAfter(lastHeartbeat, interval));
      if (!tools->Zookeeper()->Connected()) {
        wakeAt = std::min(wakeAt, FirstAfter(lastLostMessage, interval));
      }
    }
    if (wakeAt <= now) {
      wakeAt = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(DRIVER_LOOP_SLEEP);
    }
    tools->WaitForDriverEvent(wakeAt);
  }

  if (reconnection.valid()) {
    reconnection.wait();
    reconnection = std::future<void>();
  }
  descriptions.reset();
  tools.reset();
  record.reset();
  return 0;
}

// Runs a mode whose failure the user must see: its error is logged at fatal
// severity and repeated on standard output, and the status is -1.
template <typename Mode>
int ReportFailure(const std::string& what, Mode&& mode) {
  try {
    return mode();
  } catch (const std::exception& e) {
    Log::Get()(fatal) << what << " failed. Error: " << e.what();
    std::cout << what << " failed. Error: " << e.what() << std::endl;
  } catch (...) {
    Log::Get()(fatal) << what << " failed. Error: " << boost::current_exception_diagnostic_information(true);
    std::cout << what << " failed." << std::endl;
  }
  return -1;
}

// Runs the one mode the command line selects and returns the process status. The metric
// dump needs no configuration directory; the plug-in test and the collector do.
int RunMode(const CommandLineArgs& args, const std::string& configDirectory) {
  if (args.DumpMetricsToFile()) {
    std::cout << "Dumping metric groups to file." << std::endl;
    return ReportFailure("Metric dump", [] {
      System::Utility::MetricDump().DumpMetricGroups(METRIC_DUMP_FILE);
      std::cout << "Metric dump complete." << std::endl;
      return 0;
    });
  }

  Common::Logging::LogIDLine();

  if (!args.GetPluginTestFilename().empty()) {
    if (configDirectory.empty()) {
      return -1;
    }
    Log::Get().EchoToSTDOUT(true);
    const std::string script = args.GetPluginTestFilename();
    return ReportFailure("Plugin test",
                         [&script] { return Common::Plugin::PluginValidator(script).validate() ? 0 : -1; });
  }

  try {
    return Driver(CommandLineArgs(args));
  } catch (...) {
    Log::Get()(fatal) << "Unhandled exception occurred. Data: "
                      << boost::current_exception_diagnostic_information(true);
    return -1;
  }
}

}  // namespace
int main(int argc, char* argv[]) {
  // A write to a pipe whose reader has gone (standard output piped into a
  // program that has ended) fails with EPIPE instead of ending the agent:
  // each writer handles the failure, the echo by stopping. Children get the
  // default action back when they start.
  ::signal(SIGPIPE, SIG_IGN);

  // An exec with an empty argument vector still gets a program name, so the parser and the
  // version line never read past the vector.
  const char* fallbackArgv[] = {"darnu-collector", nullptr};
  const char* const* arguments = argc > 0 ? argv : fallbackArgv;
  const int count = argc > 0 ? argc : 1;

  CommandLineArgs args;
  try {
    args.Parse(count, arguments);
  } catch (const std::exception& e) {
    std::cout << args.GetUsage() << "Unable to parse command line Arguments. Reason: " << e.what() << std::endl;
    return -1;
  }

  if (args.PrintHelpInformation()) {
    std::cout << args.GetUsage() << std::flush;
    return 0;
  }
  if (args.PrintVersionInformation()) {
    std::cout << arguments[0] << " Version " << Common::GetVersionString() << std::endl;
    return 0;
  }

  // A bad directory is reported but does not stop start-up here: the metric dump runs
  // without one, and the modes that need it refuse to run.
  std::string configDirectory;
  try {
    configDirectory = args.GetConfigDirectory();
    Common::Config::SetRootConfigurationDirectory(configDirectory);
  } catch (const std::runtime_error& e) {
    std::cerr << CONFIG_DIRECTORY_ERROR << e.what() << std::endl;
  }

  auto& log = Log::Get();
  try {
    const std::string logDirectory = args.GetLogDirectory();
    log.SetLogDirectory(logDirectory.empty() ? DEFAULT_LOG_DIRECTORY : logDirectory + "/");
    log.Initialize({Common::Logging::LoggingSubsystemType::Syslog, Common::Logging::LoggingSubsystemType::File},
                   Common::Logging::info);
  } catch (const std::exception& e) {
    std::cout << "Fatal: Unable to initialize the logger. Reason: " << e.what() << std::endl;
    return -1;
  }

  if (args.EchoLogToSTDOUT()) {
    log.EchoToSTDOUT(true);
  }

  const std::string severity = args.GetLogLevel();
  if (!severity.empty()) {
    try {
      log.SetSeverityLevel(log.StringToSeverity(severity));
      log.SetCommandLineOverride(true);
    } catch (const std::runtime_error& e) {
      log(Common::Logging::error) << e.what();
      return -1;
    }
  }

  const int status = RunMode(args, configDirectory);
  if (Common::LeftBehindTaskCount() > 0) {
    // A collect task left behind (stuck in the kernel) may still run code of
    // this program that uses its static objects: they are not destroyed under
    // it, and the kernel ends the task with the process.
    std::cout.flush();
    std::_Exit(status);
  }
  return status;
}
