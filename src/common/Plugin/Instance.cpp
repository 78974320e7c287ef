/*
 * Runs one plug-in executable per collection and turns its standard output into JSON messages that
 * pass the user message schema. Whether standard error is captured is settled once, at
 * construction, by the environment variable or a probe file in the temporary directory; each run
 * then creates its own exclusive temporary file for it. doDataCollection holds the recursive run
 * mutex for the whole run, so processStandardOut can lock it again and readers of the messages
 * never see a half-filled run. Name, path and definition are guarded separately by m_mutex and
 * copied out before any slow work.
 */
#include "common/Plugin/Instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/utility/string_ref.hpp>

#include "common/Config/Utilities.h"
#include "common/Container/SplitString.h"
#include "common/Plugin/JsonValidator.h"
#include "common/Plugin/PluginProcess.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/JsonText.h"
#include "common/utils/PerfTimer.h"

namespace Common::Plugin {

namespace {

using Common::Logging::Log;

// Name pattern of the standard error file; every "%" becomes a random
// hexadecimal digit.
constexpr const char* STDERR_FILE_PATTERN = "%%%%-%%%%-%%%%-%%%%";
// Fresh names tried when a chosen one is already taken.
constexpr int STDERR_FILE_ATTEMPTS = 8;
// Reason given when a wait ended and standard error was not found past its limit, which includes
// every stop caused by the interrupt flag.
constexpr const char* INTERRUPTED_TEXT = "Interrupted by agent shutdown";

// For example TooLargeText("Standard output", 1000) gives "Standard output is too large: more than
// 1000 bytes".
std::string TooLargeText(const char* stream, std::size_t limit) {
  return std::string(stream) + " is too large: more than " + std::to_string(limit) + " bytes";
}

// Turns an errno value into its message for the errors of open, fstat and pread, which reach the
// run's log through its runtime_error handler.
std::string ErrorText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Seconds since the Unix epoch taken from the agent's UTC clock, which may be a replacement, not
// from time().
std::time_t NowSeconds() {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return static_cast<std::time_t>((Common::Utils::Clock::UtcNow() - epoch).total_seconds());
}

// A file the agent creates itself: never an existing file or the target of a
// symbolic link planted under the chosen name, readable by the agent only.
int CreateExclusive(const std::string& path) {
  // O_CREAT with O_EXCL fails with EEXIST when the name exists, and O_NOFOLLOW refuses a final
  // symbolic link; the file gets mode 0600.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The standard error file of one run; removed (only if this run created it)
// when the run ends, whatever way it ends.
class StderrFile {
 public:
  // Until Create succeeds the object holds only a name, so destroying it closes and removes
  // nothing.
  explicit StderrFile(std::string path) : m_path(std::move(path)) {}
  ~StderrFile() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    if (m_created) {
      ::unlink(m_path.c_str());
    }
  }
  StderrFile(const StderrFile&) = delete;
  StderrFile& operator=(const StderrFile&) = delete;

  // Creates the file, choosing a fresh name while the chosen one exists.
  void Create() {
    // At most STDERR_FILE_ATTEMPTS opens: the first uses the constructor's name; after EEXIST on
    // attempt 0 to 6 a fresh name is drawn, and EEXIST on attempt 7 (7 + 1 >= 8) throws.
    for (int attempt = 0;; ++attempt) {
      m_fd = CreateExclusive(m_path);
      if (m_fd >= 0) {
        m_created = true;
        return;
      }
      // Any error other than EEXIST throws at once, without trying another name.
      if (errno != EEXIST || attempt + 1 >= STDERR_FILE_ATTEMPTS) {
        throw std::runtime_error(ErrorText(errno));
      }
      // The fresh name stays in the same directory; only the file name is replaced by the random
      // pattern.
      m_path = (boost::filesystem::path(m_path).parent_path() / boost::filesystem::unique_path(STDERR_FILE_PATTERN))
                   .string();
    }
  }

  // Bytes the plug-in has written so far; 0 when that cannot be told.
  std::size_t Size() const {
    // Called by the stop check at every step of the waits, so a failed fstat or an empty file
    // reads as 0 and never counts as too large.
    struct stat status {};
    if (m_fd < 0 || ::fstat(m_fd, &status) != 0 || status.st_size <= 0) {
      return 0;
    }
    return static_cast<std::size_t>(status.st_size);
  }

  // The content as the plug-in left it, at most `limit` bytes of it.
  std::string Read(std::size_t limit) const {
    struct stat status {};
    // Unlike Size, a failed fstat throws; doDataCollection's handler logs it and marks the run
    // failed.
    if (::fstat(m_fd, &status) != 0) {
      throw std::runtime_error(ErrorText(errno));
    }
    std::string text;
    // The size only rules out an empty file; reading goes on until pread returns 0, so bytes
    // written after the fstat are read too, up to the limit.
    if (status.st_size <= 0) {
      return text;
    }
    char buffer[4096];
    off_t offset = 0;
    // Each pread asks for no more than the room left: with a limit of 10000 and a larger file,
    // reads of 4096, 4096 and 1808 bytes stop at exactly 10000. pread uses its own offset and
    // leaves the descriptor's file position as it is.
    while (text.size() < limit) {
      const ssize_t count = ::pread(m_fd, buffer, std::min(sizeof(buffer), limit - text.size()), offset);
      if (count < 0) {
        // An interrupted read is retried at the same offset.
        if (errno == EINTR) {
          continue;
        }
        throw std::runtime_error(ErrorText(errno));
      }
      if (count == 0) {
        return text;
      }
      text.append(buffer, static_cast<std::size_t>(count));
      offset += count;
    }
    return text;
  }

  int fd() const { return m_fd; }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_created = false;
};

}  // namespace

Instance::Instance(const std::string& name, const std::string& pluginPath, const nlohmann::json& pluginDefinition,
                   const std::string& definitionFilePath)
    : Instance(name, pluginPath, pluginDefinition, definitionFilePath,
               Common::Config::GetRootConfigurationDirectory() + USER_MESSAGE_SCHEMA_FILENAME) {}

Instance::Instance(const std::string& name, const std::string& pluginPath, const nlohmann::json& pluginDefinition,
                   const std::string& definitionFilePath, const std::string& userMessageSchemaPath)
    : m_name(name),
      m_pluginPath(pluginPath),
      m_pluginDefinition(pluginDefinition),
      m_definitionFilePath(definitionFilePath),
      m_creationTime(NowSeconds()),
      m_userMessageSchemaPath(userMessageSchemaPath) {
  decideStderrCapture(name);
}

Instance::~Instance() = default;

void Instance::decideStderrCapture(const std::string& name) {
  auto& log = Log::Get();
  // The variable's presence alone disables capture, whatever its value.
  if (const char* value = std::getenv(PLUGIN_DISABLE_STDERR)) {
    log(Common::Logging::debug) << "Environment variable '" << PLUGIN_DISABLE_STDERR << "' value: " << value;
    log(Common::Logging::debug) << "Plugin read of stderr output is disabled by environment variable";
    m_capturePluginStderr = false;
  } else {
    // A probe file tells whether runs will be able to create theirs.
    bool capture = false;
    try {
      // temp_directory_path throws when no usable directory exists; the catch below then turns
      // capture off.
      const boost::filesystem::path directory = boost::filesystem::temp_directory_path();
      log(Common::Logging::debug) << "Boost defined temporary directory location: " << directory;
      const std::string probe = (directory / boost::filesystem::unique_path(STDERR_FILE_PATTERN)).string();
      const int fd = CreateExclusive(probe);
      // The probe only shows that the directory allowed an exclusive file at construction; a later
      // run that cannot create its own gets the error from Create and fails.
      if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
        capture = true;
      }
    } catch (const std::exception&) {
      capture = false;
    }
    m_capturePluginStderr = capture;
  }
  log(Common::Logging::debug) << "Plugin stderr output capture state for plugin '" << name
                              << "': " << (m_capturePluginStderr ? "true" : "false");
}

void Instance::setPluginDefinition(const nlohmann::json& pluginDefinition) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pluginDefinition = pluginDefinition;
  // Only string values replace the name and path; a missing or non-string field keeps the old one,
  // while the whole definition is always replaced.
  if (pluginDefinition.is_object()) {
    const auto name = pluginDefinition.find("name");
    if (name != pluginDefinition.end() && name->is_string()) {
      m_name = name->get<std::string>();
    }
    const auto location = pluginDefinition.find("pluginLocation");
    if (location != pluginDefinition.end() && location->is_string()) {
      m_pluginPath = location->get<std::string>();
    }
  }
}

nlohmann::json Instance::getPluginDefinition() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pluginDefinition;
}

std::string Instance::getDefinitionFilePath() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_definitionFilePath;
}

std::string Instance::getName() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_name;
}

std::string Instance::getPluginPath() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pluginPath;
}

// Taking the run mutex makes a call during a run wait until that run ends.
std::vector<nlohmann::json> Instance::getMessages() const {
  std::lock_guard<std::recursive_mutex> lock(m_runMutex);
  return m_messages;
}

std::uint64_t Instance::getBadMessageCount() const {
  std::lock_guard<std::recursive_mutex> lock(m_runMutex);
  return m_badMessageCount;
}

// The fields are copied under m_mutex so that the file-system checks run without holding it.
bool Instance::isValidPlugin() {
  std::string name;
  std::string pluginPath;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    name = m_name;
    pluginPath = m_pluginPath;
  }
  return isValidPlugin(name, pluginPath);
}

bool Instance::isValidPlugin(const std::string& name, const std::string& pluginPath) const {
  // The whole path is one file name: text after a blank is part of the name,
  // never an argument.
  const std::filesystem::file_status status = std::filesystem::status(pluginPath);
  const char* error = nullptr;
  // A path that exists but fails the execute-permission test of access is reported as permission
  // denied.
  if (status.type() == std::filesystem::file_type::not_found) {
    error = "not found.";
  } else if (::access(pluginPath.c_str(), X_OK) != 0) {
    error = "permission denied.";
  }
  if (error != nullptr) {
    Log::Get()(Common::Logging::error) << "Data collection has failed for plugin with name " << name
                                       << " and definition file " << pluginPath << ". Error: " << error;
    return false;
  }
  return true;
}

// Returns whether standard output held anything, even when the run failed afterwards: a run cut
// off for oversized output returns true with no messages and STATE_ERROR.
bool Instance::doDataCollection() {
  std::lock_guard<std::recursive_mutex> runLock(m_runMutex);
  auto& log = Log::Get();
  m_messages.clear();
  m_badMessageCount = 0;

  std::string name;
  std::string pluginPath;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    name = m_name;
    pluginPath = m_pluginPath;
  }
  // The interrupt pointer is read once; a change during the run is not seen by it.
  const std::atomic<bool>* interrupt = m_interrupt.load();

  if (!isValidPlugin(name, pluginPath)) {
    m_state.store(STATE_ERROR);
    return false;
  }
  log(Common::Logging::debug) << "Data collection has started for plugin " << name
                              << " (definition file: " << pluginPath << ").";

  // The name is chosen now, but the file exists only once Create runs; the destructor removes it
  // on every way out of this function, exceptions included.
  StderrFile stderrFile(
      (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path(STDERR_FILE_PATTERN)).string());
  std::string output;
  bool tooLarge = false;
  // Standard error goes to a file; it is measured at every step of the
  // waits, so that a plug-in that floods it is ended within a step.
  const PluginProcess::StopCheck stderrTooLarge = [&] {
    // With capture off this is never true; with it on, a file of PLUGIN_STDERR_LIMIT_BYTES + 1
    // bytes stops the wait.
    return m_capturePluginStderr && stderrFile.Size() > PLUGIN_STDERR_LIMIT_BYTES;
  };
  // Why a wait stopped: the agent's interrupt, or standard error past its
  // limit. The child has been ended either way.
  const auto stopped = [&]() -> std::runtime_error {
    // A set interrupt flag wins: the interrupt text is given even when standard error is also past
    // its limit.
    if (interrupt == nullptr || !interrupt->load()) {
      if (stderrTooLarge()) {
        tooLarge = true;
        return std::runtime_error(TooLargeText("Standard error", PLUGIN_STDERR_LIMIT_BYTES));
      }
    }
    return std::runtime_error(INTERRUPTED_TEXT);
  };
  try {
    m_state.store(RUNNING);
    // This text is only logged; the process is started from pluginPath with the file's descriptor,
    // not through this command line.
    std::string commandLine = pluginPath;
    if (m_capturePluginStderr) {
      stderrFile.Create();
      commandLine += " 2> " + stderrFile.path();
    }
    Common::Utils::PerfTimer timer(Common::Logging::debug);
    log(Common::Logging::debug) << "plugin execution string: " << commandLine;

    PluginProcess process(pluginPath, m_capturePluginStderr ? stderrFile.fd() : -1);
    bool reading = true;
    while (reading) {
      switch (process.Read(output, interrupt, stderrTooLarge)) {
        case PluginProcess::ReadResult::DATA:
          // Checked after each chunk, so output may pass the limit by what the last read added
          // before the process is ended.
          if (output.size() > PLUGIN_STDOUT_LIMIT_BYTES) {
            process.End();
            tooLarge = true;
            throw std::runtime_error(TooLargeText("Standard output", PLUGIN_STDOUT_LIMIT_BYTES));
          }
          break;
        case PluginProcess::ReadResult::END:
          reading = false;
          break;
        // A read error ends reading without throwing; the output gathered so far is still
        // processed.
        case PluginProcess::ReadResult::READ_ERROR:
          log(Common::Logging::error) << "Unable to get output of plugin " << name
                                      << " execution (definition file: " << pluginPath << ").";
          reading = false;
          break;
        case PluginProcess::ReadResult::INTERRUPTED:
          process.End();
          throw stopped();
      }
    }
    timer.snapshot("plugin execution complete for: " + name);

    if (!output.empty()) {
      log(Common::Logging::debug) << "stdout result for " << name << " plugin execution is:\n"
                                  << Common::Utils::QuoteOutsideText(output);
      log(Common::Logging::debug) << "plugin " << name << " (definition file: " << pluginPath
                                  << ") is successfully running.";
      processStandardOut(output);
    } else {
      // Empty output marks the run failed but throws nothing, so the process is still waited for
      // and its error output logged.
      m_state.store(STATE_ERROR);
      log(Common::Logging::error) << "Empty output from plugin " << name
                                  << " execution (definition file: " << pluginPath << ").";
    }

    // Waiting first lets the file hold everything the plug-in wrote.
    if (!process.Wait(interrupt, stderrTooLarge)) {
      throw stopped();
    }
    if (m_capturePluginStderr) {
      // Checked again after the exit, since the plug-in may have written more after the last step
      // of the wait.
      if (stderrTooLarge()) {
        tooLarge = true;
        throw std::runtime_error(TooLargeText("Standard error", PLUGIN_STDERR_LIMIT_BYTES));
      }
      const std::string errorText = stderrFile.Read(PLUGIN_STDERR_LIMIT_BYTES);
      if (!errorText.empty()) {
        log(Common::Logging::warning) << "Error output from plugin " << name
                                      << " execution (definition file: " << pluginPath << "):\n"
                                      << Common::Utils::QuoteOutsideText(errorText);
      }
    }
  } catch (const std::runtime_error& e) {
    log(Common::Logging::error) << "Plugin " << name << " (definition file: " << pluginPath
                                << ") execution failed. Error: " << e.what() << ".";
    m_state.store(STATE_ERROR);
    // Only runs cut off for size lose their messages; after other failures, such as an interrupted
    // wait, the messages parsed from standard output stay.
    if (tooLarge) {
      // Nothing of a run cut short by its own output is kept.
      m_messages.clear();
      m_badMessageCount = 0;
    }
  }
  return !output.empty();
}

void Instance::processStandardOut(const std::string& output) {
  // The run mutex is recursive because doDataCollection already holds it when it calls here.
  std::lock_guard<std::recursive_mutex> runLock(m_runMutex);
  auto& log = Log::Get();
  const std::string name = getName();

  // The output schema is loaded once per run, at the first line that needs
  // it; a load failure is reported for every line, as each would fail alike.
  std::optional<JsonValidator> validator;
  std::string schemaError;
  bool schemaTried = false;

  for (const boost::string_ref line : Common::Container::SplitString(output, "\n")) {
    nlohmann::json message;
    try {
      message = Common::Utils::ParseJson(std::string_view(line.data(), line.size()));
    } catch (const std::exception&) {
      log(Common::Logging::error) << "Failed to parse output "
                                  << Common::Utils::QuoteOutsideText(std::string_view(line.data(), line.size()))
                                  << " from plugin " << name;
      ++m_badMessageCount;
      continue;
    }

    // Output in which no line parses as JSON never loads the schema.
    if (!schemaTried) {
      schemaTried = true;
      try {
        validator.emplace(m_userMessageSchemaPath);
      } catch (const std::runtime_error& e) {
        schemaError = e.what();
      }
    }
    bool valid = false;
    // Without a validator the report stays the load error and valid stays false, so every parsed
    // line counts as bad.
    std::string report = schemaError;
    if (validator) {
      try {
        valid = validator->validateJsonDoc(message, true);
        report = validator->getLastValidationError();
      } catch (const std::runtime_error& e) {
        report = e.what();
      }
    }
    if (!valid) {
      log(Common::Logging::error) << "JSON output from plugin " << name
                                  << " is not valid.\nError(s): " << Common::Utils::QuoteOutsideText(report);
      ++m_badMessageCount;
      continue;
    }
    m_messages.push_back(std::move(message));
  }
}

std::string Instance::toString() const {
  std::string name;
  std::string pluginPath;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    name = m_name;
    pluginPath = m_pluginPath;
  }
  // The creation time appears here as raw epoch seconds, unlike getCreationTime.
  return "Instance[name: " + name + ",plugin path: " + pluginPath + ",state: " + getStateString(m_state.load()) +
         ",creation time: " + std::to_string(m_creationTime) + "]";
}

std::string Instance::getCreationTime() const {
  // gmtime_r breaks the stored seconds down as UTC; 86400, for example, formats as "1970-01-02
  // 00:00:00" followed by the zone name.
  std::tm calendar{};
  ::gmtime_r(&m_creationTime, &calendar);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof(text), "%F %T %Z", &calendar);
  return std::string(text, length);
}

}  // namespace Common::Plugin
