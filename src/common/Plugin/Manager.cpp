/*
 * Keeps a name-keyed table of plug-in instances in step with the definition files of one
 * directory. The constructor loads the definition schema and checks the directory; a failure in
 * either leaves the manager disabled, so Start does nothing. Start runs a monitor thread that
 * scans under m_tmutex and then waits one period or until Stop clears m_alive. A scan validates
 * each candidate file, adds or updates an instance for each name it confirms and drops every other
 * name. Each addition or removal raises the config-change flag and wakes the registered wakeup, if
 * any.
 */
#include "common/Plugin/Manager.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <nlohmann/json.hpp>

#include "common/Config/Utilities.h"
#include "common/Plugin/Instance.h"
#include "common/Plugin/State.h"
#include "common/logging/Log.h"
#include "common/utils/JsonText.h"
#include "common/utils/ThreadName.h"
#include "common/utils/Wakeup.h"

namespace Common::Plugin {

namespace {

namespace fs = std::filesystem;

using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::Log;
using Common::Logging::warning;

// Left by some file-sharing tools in every directory they create.
constexpr const char* FOREIGN_DIRECTORY_MARKER = "mscreate.dir";

// The file name without the part from its last "." on.
std::string Stem(const std::string& fileName) {
  // For "a.b.json" the stem is "a.b"; a name without a dot comes back whole.
  const auto dot = fileName.rfind('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

// The path in double quotes, a quote or an ampersand inside it escaped by an
// ampersand, so that a name with quotes reads unambiguously in the log.
std::string QuotedPath(const std::string& path) {
  // With '&' as the escape, the path a"b prints as "a&"b".
  std::ostringstream text;
  text << std::quoted(path, '"', '&');
  return text.str();
}

std::string NameAsJson(const std::string& name) {
  return Common::Utils::DumpJson(nlohmann::json(name));
}

}  // namespace

// A null interrupt flag: instances made by this manager are never interrupted mid-run.
Manager::Manager() : Manager(nullptr) {}

Manager::Manager(const std::atomic<bool>* interrupt)
    : Manager(Common::Config::GetRootConfigurationDirectory() + PLUGIN_DEFINITION_SCHEMA,
              Common::Config::GetRootConfigurationDirectory() + PLUGIN_DEFINITION_LOCATION, MONITOR_THREAD_SLEEP_TIME,
              interrupt) {}

Manager::Manager(const std::string& schemaFilename, const std::string& definitionLocation,
                 std::chrono::milliseconds threadSleepTime, const std::atomic<bool>* interrupt)
    : m_schemaFilename(schemaFilename),
      m_definitionLocation(definitionLocation),
      m_threadSleepTime(threadSleepTime),
      m_interrupt(interrupt) {
  auto& log = Log::Get();
  try {
    // A schema that fails to load leaves m_enabled false, so Start returns without a monitor
    // thread.
    m_pluginSchemaValidator.setSchema(m_schemaFilename);
  } catch (const std::exception& e) {
    log(error) << "Error reading user definition plugin schema '" << m_schemaFilename << "'. " << e.what();
    Stop();
    m_enabled.store(false);
  }

  std::error_code ec;
  // With the error code, status does not throw; on failure exists reports false, so a missing
  // location logs both messages below.
  const fs::file_status status = fs::status(m_definitionLocation, ec);
  bool usable = true;
  if (!fs::exists(status)) {
    log(error) << "Monitor location does not exist: " << m_definitionLocation;
    usable = false;
  }
  if (!fs::is_directory(status)) {
    log(error) << "Monitor location is not a directory: " << m_definitionLocation;
    usable = false;
  }
  if (!usable) {
    Stop();
    m_enabled.store(false);
  }
}

Manager::~Manager() {
  Stop();
}

void Manager::Start() {
  if (m_alive.load() && m_monitorThread && m_monitorThread->joinable()) {
    throw std::runtime_error("Attempt to start monitor thread when it was already running");
  }
  if (!m_enabled.load()) {
    return;
  }
  // A thread left over from an earlier run has ended its loop already.
  if (m_monitorThread && m_monitorThread->joinable()) {
    // A std::thread destroyed while joinable ends the program through std::terminate, so the old
    // thread is joined before it is replaced.
    m_monitorThread->join();
  }
  {
    std::lock_guard<std::mutex> lock(m_tmutex);
    m_alive.store(true);
  }
  m_monitorThread = std::make_unique<std::thread>(&Manager::MonitorThread, this);
}

void Manager::Stop() {
  {
    // Clearing m_alive under m_tmutex means the monitor either sees it before waiting or is
    // already waiting for the notify below; it also makes Stop wait until a scan in progress
    // finishes.
    std::lock_guard<std::mutex> lock(m_tmutex);
    m_alive.store(false);
  }
  m_terminate.notify_all();
  {
    std::lock_guard<std::mutex> lock(m_pluginInstanceMapMutex);
    // Emptied before the join, so getPluginInstanceByName returns null from here on.
    m_pluginInstancesMap.clear();
  }
  // Also reached from the constructor before Start, when the pointer is null and nothing is
  // joined.
  if (m_monitorThread && m_monitorThread->joinable()) {
    m_monitorThread->join();
  }
}

bool Manager::IsAlive() const {
  return m_alive.load() && m_monitorThread && m_monitorThread->joinable();
}

bool Manager::ConfigChanges() {
  std::lock_guard<std::mutex> lock(m_configChangeMutex);
  // Reading does not clear the flag; the caller resets it through setConfigChanged.
  return m_configChanged;
}

void Manager::setConfigChanged(bool changed) {
  std::lock_guard<std::mutex> lock(m_configChangeMutex);
  m_configChanged = changed;
}

void Manager::raiseConfigChanged() {
  {
    std::lock_guard<std::mutex> lock(m_configChangeMutex);
    m_configChanged = true;
  }
  NotifyChangeWakeup();
}

void Manager::NotifyChangeWakeup() {
  // A null wakeup means none is registered and the notice is dropped; a raised flag still records
  // the change.
  if (Utils::Wakeup* wakeup = m_changeWakeup.load()) {
    wakeup->Notify();
  }
}

std::vector<std::string> Manager::getRunningPluginNames() {
  // A copy taken under the table lock; it can be out of date as soon as it returns.
  std::lock_guard<std::mutex> lock(m_pluginInstanceMapMutex);
  std::vector<std::string> names;
  names.reserve(m_pluginInstancesMap.size());
  for (const auto& entry : m_pluginInstancesMap) {
    names.push_back(entry.first);
  }
  return names;
}

std::vector<InstanceMetadata> Manager::getPluginInstanceMetadata() {
  std::lock_guard<std::mutex> lock(m_pluginInstanceMapMutex);
  std::vector<InstanceMetadata> metadata;
  metadata.reserve(m_pluginInstancesMap.size());
  for (const auto& entry : m_pluginInstancesMap) {
    metadata.emplace_back(entry.second->getName(), getStateString(entry.second->getState()));
  }
  return metadata;
}

std::shared_ptr<Instance> Manager::getPluginInstanceByName(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_pluginInstanceMapMutex);
  const auto found = m_pluginInstancesMap.find(name);
  // The caller's shared pointer keeps the instance alive even after a scan or Stop removes it from
  // the table.
  return found == m_pluginInstancesMap.end() ? nullptr : found->second;
}

void Manager::ScanDefinitions() {
  // Taking m_tmutex keeps a scan made here from overlapping the monitor thread's, which holds it
  // while scanning.
  std::lock_guard<std::mutex> lock(m_tmutex);
  scan();
}

void Manager::MonitorThread() {
  Utils::NameThisThread("darnu-plugins");
  std::unique_lock<std::mutex> lock(m_tmutex);
  while (m_alive.load()) {
    scan();
    // The steady clock: a step of the wall clock neither stretches nor
    // skips a period.
    const auto deadline = std::chrono::steady_clock::now() + m_threadSleepTime;
    // The predicate absorbs spurious wakeups, so returning before the deadline means Stop cleared
    // m_alive.
    m_terminate.wait_until(lock, deadline, [this] { return !m_alive.load(); });
    if (std::chrono::steady_clock::now() < deadline) {
      Log::Get()(debug) << "Plugin manager thread is notified by condition variable.";
    }
  }
  // The runtime's supervision notices a monitor that is no longer running.
  lock.unlock();
  NotifyChangeWakeup();
}

void Manager::scan() {
  // Nothing may end the monitor thread: a scan that fails leaves the table
  // as it was, and the next period tries again.
  try {
    Log::Get()(debug) << "Checking for plugin definition changes";
    std::set<std::string> confirmedNames;
    // confirmedNames collects each name whose file passed this period; the cleanup drops every
    // name not in it.
    scanEntries(confirmedNames);
    cleanupStoppedPlugins(confirmedNames);
  } catch (const std::exception& e) {
    Log::Get()(error) << "Plugin definition scan of " << m_definitionLocation << " failed: " << e.what();
  } catch (...) {
    Log::Get()(error) << "Plugin definition scan of " << m_definitionLocation << " failed.";
  }
}

void Manager::scanEntries(std::set<std::string>& confirmedNames) {
  auto& log = Log::Get();
  // A listing that fails part-way throws, so that no plug-in is dropped for
  // a file the scan never reached.
  for (const fs::directory_entry& entry : fs::directory_iterator(m_definitionLocation)) {
    const fs::path& path = entry.path();
    std::error_code ec;
    // A failed query counts as not a directory, and the entry goes on to the checks below.
    if (fs::is_directory(path, ec)) {
      continue;
    }
    const std::string fileName = path.filename().string();
    const std::string stem = Stem(fileName);
    // Hidden files are skipped: ".old.json" has the stem ".old".
    if (!stem.empty() && stem.front() == '.') {
      continue;
    }
    log(debug) << "Found plugin definition file: " << stem;

    try {
      const std::uintmax_t size = fs::file_size(path);
      // An oversized file is logged as an error and an empty one only at debug level; neither
      // confirms a name, so an instance defined by it is removed at cleanup.
      if (size > MAX_DEFINITION_FILE_SIZE) {
        log(error) << "Plugin definition file '" << stem << "' is greater than 1MB in size and will be ignored";
        continue;
      }
      if (size == 0) {
        log(debug) << "Plugin definition file '" << stem << "' is empty, nothing to do.";
        continue;
      }
      // Compared case-insensitively on the whole file name, so "MSCREATE.DIR" is skipped too.
      if (boost::algorithm::iequals(fileName, FOREIGN_DIRECTORY_MARKER)) {
        log(debug) << "File '" << stem << "' is not a plugin definition file.";
        continue;
      }
    } catch (const fs::filesystem_error& e) {
      log(error) << "Plugin definition file size check failed: " << e.what();
      continue;
    }

    try {
      // Any error from validation, parsing or a missing key leaves the name unconfirmed, so an
      // instance whose file turned invalid is dropped this scan.
      const nlohmann::json definition = parseDefinitionFile(path.string());
      if (processPluginInformation(path.string(), definition)) {
        // A false return, a name clash with another file, confirms nothing here; the name stays
        // only if its own file confirms it.
        confirmedNames.insert(definition.at("name").get<std::string>());
      }
    } catch (const std::exception& e) {
      log(error) << "Plugin definition error: " << e.what()
                 << ". Error occurred while processing: " << QuotedPath(path.string());
    }
  }
}

nlohmann::json Manager::parseDefinitionFile(const std::string& path) {
  // Validation reads the file once; on failure its captured report is appended to the error.
  if (!m_pluginSchemaValidator.validateJsonFile(path, true)) {
    throw std::runtime_error("The plugin definition file is not valid\n" +
                             m_pluginSchemaValidator.getLastValidationError());
  }
  // The file is then opened and parsed again to get the document returned.
  std::ifstream stream(path, std::ios::in | std::ios::binary);
  if (!stream.is_open()) {
    const int failure = errno;
    throw std::runtime_error("Unable to open file. Reason: " +
                             std::error_code(failure, std::generic_category()).message());
  }
  try {
    return Common::Utils::ParseJson(stream);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
}

bool Manager::processPluginInformation(const std::string& path, const nlohmann::json& definition) {
  const std::string name = definition.at("name").get<std::string>();
  const std::string location = definition.at("pluginLocation").get<std::string>();
  // Lock order: this table mutex first, then the config-change mutex inside raiseConfigChanged.
  std::lock_guard<std::mutex> lock(m_pluginInstanceMapMutex);
  const auto found = m_pluginInstancesMap.find(name);
  if (found == m_pluginInstancesMap.end()) {
    auto instance = std::make_shared<Instance>(name, location, definition, path);
    instance->setInterruptFlag(m_interrupt);
    m_pluginInstancesMap.emplace(name, std::move(instance));
    raiseConfigChanged();
    return true;
  }

  Instance& instance = *found->second;
  const std::string knownPath = instance.getDefinitionFilePath();
  // The first file to claim a name keeps it; a later file with that name is refused, and the
  // existing instance stays untouched.
  if (knownPath != path) {
    Log::Get()(warning) << "Plugin with name " << NameAsJson(name) << " is already running with  definition file path "
                        << knownPath
                        << ". Unable to have new plugin instance with same name but different definition file path "
                        << path << ".";
    return false;
  }
  // An identical definition changes nothing and raises no config change.
  if (instance.getPluginDefinition() == definition) {
    return true;
  }
  // Same plug-in, new definition: its group keeps running this instance,
  // which uses the new command from its next run on.
  instance.setPluginDefinition(definition);
  Log::Get()(debug) << "Set new plugin description for plugin " << NameAsJson(name);
  return true;
}

void Manager::cleanupStoppedPlugins(const std::set<std::string>& confirmedNames) {
  std::lock_guard<std::mutex> lock(m_pluginInstanceMapMutex);
  for (auto entry = m_pluginInstancesMap.begin(); entry != m_pluginInstancesMap.end();) {
    if (confirmedNames.count(entry->first) != 0) {
      ++entry;
      continue;
    }
    Log::Get()(debug) << "Stopped supporting  plugin " << entry->first;
    // erase returns the next iterator, keeping the loop valid; each removal raises its own config
    // change.
    entry = m_pluginInstancesMap.erase(entry);
    raiseConfigChanged();
  }
}

}  // namespace Common::Plugin
