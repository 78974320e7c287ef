#pragma once

// Guards for state that a process keeps for its whole life and that tests
// change: each puts back what it found, so that the cases of a test program
// pass in any order within one process.

#include <filesystem>
#include <set>
#include <string>

#include "common/Config/Utilities.h"
#include "common/logging/Log.h"

namespace TestSupport {

// The working directory.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& directory)
      : m_previous(std::filesystem::current_path()) {
    std::filesystem::current_path(directory);
  }
  ~ScopedWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(m_previous, ignored);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path m_previous;
};

// The root configuration directory, unset at both ends: the next reader
// that finds it unset falls back to (and logs) the default, as at start-up.
class ScopedRootConfigurationDirectory {
 public:
  ScopedRootConfigurationDirectory() { Common::Config::SetRootConfigurationDirectory(""); }
  explicit ScopedRootConfigurationDirectory(const std::string& directory) {
    Common::Config::SetRootConfigurationDirectory(directory);
  }
  ~ScopedRootConfigurationDirectory() { Common::Config::SetRootConfigurationDirectory(""); }
  ScopedRootConfigurationDirectory(const ScopedRootConfigurationDirectory&) = delete;
  ScopedRootConfigurationDirectory& operator=(const ScopedRootConfigurationDirectory&) = delete;
};

// The logger's settings and the texts it collects for the next heartbeat:
// saved at construction, where the collected texts are also emptied (any
// case that logs an error adds to them); at destruction the sinks a test
// opened are closed and the rest is put back.
class ScopedLogState {
 public:
  ScopedLogState()
      : m_threshold(Log().GetSeverityLevel()),
        m_commandLineOverride(Log().GetCommandLineOverride()),
        m_directory(Log().GetLogDirectory()),
        m_errors(Log().TakeErrors().texts) {}
  ~ScopedLogState() {
    auto& log = Log();
    log.Reset();
    log.EchoToSTDOUT(false);
    log.SetSeverityLevel(m_threshold);
    log.SetCommandLineOverride(m_commandLineOverride);
    log.SetLogDirectory(m_directory);
    log.ClearErrors();
    for (const auto& text : m_errors) {
      log.AddError(text);
    }
  }
  ScopedLogState(const ScopedLogState&) = delete;
  ScopedLogState& operator=(const ScopedLogState&) = delete;

 private:
  static Common::Logging::Log& Log() { return Common::Logging::Log::Get(); }

  Common::Logging::SeverityLevels m_threshold;
  bool m_commandLineOverride;
  std::string m_directory;
  std::set<std::string> m_errors;
};

}  // namespace TestSupport
