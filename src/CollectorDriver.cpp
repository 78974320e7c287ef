#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include <boost/exception/diagnostic_information.hpp>

#include "common/Config/CommandLineArgs.h"
#include "common/Config/Utilities.h"
#include "common/Version.h"
#include "common/logging/Log.h"

namespace {

using Common::Config::CommandLineArgs;
using Common::Logging::Log;

const std::string DEFAULT_LOG_DIRECTORY = "/var/log/darnu/collector/";
const std::string CONFIG_DIRECTORY_ERROR = "Configuration directory error: ";

// The collector mode. It checks the configuration directory again because it is the one
// mode that cannot run without the property files.
int RunCollector(const CommandLineArgs& args) {
  try {
    const std::string directory = args.GetConfigDirectory();
    Common::Config::SetRootConfigurationDirectory(directory);
  } catch (const std::exception& e) {
    std::cout << args.GetUsage();
    Log::Get()(Common::Logging::fatal) << CONFIG_DIRECTORY_ERROR << e.what();
    std::cout << CONFIG_DIRECTORY_ERROR << e.what() << std::endl;
    return -1;
  }
  Log::Get()(Common::Logging::error) << "The collector driver is not available in this build.";
  return -1;
}

// Runs the one mode the command line selects and returns the process status. The metric
// dump needs no configuration directory; the plug-in test and the collector do.
int RunMode(const CommandLineArgs& args, const std::string& configDirectory) {
  if (args.DumpMetricsToFile()) {
    Log::Get()(Common::Logging::error) << "The metric dump is not available in this build.";
    return -1;
  }

  Log::Get()(Common::Logging::info) << "darnu-collector " << Common::GetVersionString() << " starting";

  if (!args.GetPluginTestFilename().empty()) {
    if (configDirectory.empty()) {
      return -1;
    }
    Log::Get()(Common::Logging::error) << "The plugin test is not available in this build.";
    return -1;
  }

  try {
    return RunCollector(CommandLineArgs(args));
  } catch (...) {
    Log::Get()(Common::Logging::fatal) << "Unhandled exception occurred. Data: "
                                       << boost::current_exception_diagnostic_information(true);
    return -1;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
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

  return RunMode(args, configDirectory);
}
