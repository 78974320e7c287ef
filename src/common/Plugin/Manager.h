#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/Plugin/JsonValidator.h"
#include "common/Plugin/ManagerFwd.h"

namespace Common::Plugin {

// Relative to the configuration directory.
inline constexpr const char* PLUGIN_DEFINITION_LOCATION = "plugin/definitions.d";
inline constexpr const char* PLUGIN_DEFINITION_SCHEMA = "plugin/schema/definitionSchema.json";
inline constexpr std::chrono::milliseconds MONITOR_THREAD_SLEEP_TIME{60000};
// Larger definition files are not read at all.
inline constexpr std::uintmax_t MAX_DEFINITION_FILE_SIZE = 1048576;

// Keeps the table of plug-ins the agent runs. A monitor thread rescans the
// definition directory every period: each file that passes the definition
// schema adds an instance for a new name or updates the definition of a
// known one; names no longer confirmed by any file are dropped. The changed
// flag is raised whenever the set of names changes, so that the driver
// rebuilds the plug-in metric groups.
//
// Threads: the monitor thread scans; the main thread starts, stops and reads
// the table and the flag. Lock order: m_tmutex (held by the monitor thread
// for a whole scan), then m_pluginInstanceMapMutex, then m_configChangeMutex.
class Manager : public ManagerInterface {
 public:
  // The definitions and the schema under the configuration directory,
  // scanned every MONITOR_THREAD_SLEEP_TIME.
  Manager();
  // The same; every instance it creates is ended by the runtime's interrupt
  // flag (may be null).
  explicit Manager(const std::atomic<bool>* interrupt);
  // Loads the schema and checks the directory; a failure is logged and
  // leaves the manager disabled. Never starts the thread.
  Manager(const std::string& schemaFilename, const std::string& definitionLocation,
          std::chrono::milliseconds threadSleepTime, const std::atomic<bool>* interrupt = nullptr);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Throws "Attempt to start monitor thread when it was already running" on a
  // running manager; does nothing on a disabled one.
  void Start() override;
  // Wakes and joins the monitor thread (waiting for a scan in progress) and
  // empties the table. Safe without a thread.
  void Stop() override;
  bool IsAlive() const override;
  bool IsEnabled() const override { return m_enabled.load(); }
  bool ConfigChanges() override;
  void setConfigChanged(bool changed) override;
  std::vector<std::string> getRunningPluginNames() override;
  std::vector<InstanceMetadata> getPluginInstanceMetadata() override;
  std::shared_ptr<Instance> getPluginInstanceByName(const std::string& name) override;
  void SetChangeWakeup(Utils::Wakeup* wakeup) override { m_changeWakeup.store(wakeup); }

  // One scan as the monitor thread makes it, on the caller's thread; waits
  // for a scan of the monitor thread in progress.
  void ScanDefinitions();

 private:
  void MonitorThread();
  // Never throws: a failed scan is logged and retried at the next period.
  void scan();
  void scanEntries(std::set<std::string>& confirmedNames);
  nlohmann::json parseDefinitionFile(const std::string& path);
  bool processPluginInformation(const std::string& path, const nlohmann::json& definition);
  void cleanupStoppedPlugins(const std::set<std::string>& confirmedNames);
  void raiseConfigChanged();
  void NotifyChangeWakeup();

  std::unique_ptr<std::thread> m_monitorThread;
  std::atomic<bool> m_alive{false};
  std::atomic<bool> m_enabled{true};
  bool m_configChanged = false;
  JsonValidator m_pluginSchemaValidator;
  std::string m_schemaFilename;
  std::string m_definitionLocation;
  std::chrono::milliseconds m_threadSleepTime;
  std::map<std::string, std::shared_ptr<Instance>> m_pluginInstancesMap;
  std::mutex m_configChangeMutex;
  std::mutex m_pluginInstanceMapMutex;
  std::mutex m_tmutex;
  std::condition_variable m_terminate;
  const std::atomic<bool>* m_interrupt;
  std::atomic<Utils::Wakeup*> m_changeWakeup{nullptr};
};

}  // namespace Common::Plugin
