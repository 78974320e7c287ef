#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Plugin/State.h"

namespace Common::Plugin {

// Output schema, relative to the configuration directory.
inline constexpr const char* USER_MESSAGE_SCHEMA_FILENAME = "plugin/schema/userMessageSchema.json";
// Set to any value (the empty one included), it keeps plug-in standard error
// out of the temporary capture file.
inline constexpr const char* PLUGIN_DISABLE_STDERR = "XKT_PLUGIN_DISABLE_STDERR";

// The most a run reads of a plug-in's standard output and of its standard
// error. Past either the run fails and the plug-in is ended as on an
// interrupt, so that one plug-in cannot take the agent's memory (or flood its
// log) with endless output.
inline constexpr std::size_t PLUGIN_STDOUT_LIMIT_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t PLUGIN_STDERR_LIMIT_BYTES = 64 * 1024;

// One plug-in: an executable file whose standard output is a stream of JSON
// messages, one per line. Each run keeps the lines that parse and satisfy the
// output schema, counts the others and records a state for the heartbeat.
//
// Threads: the plug-in monitor replaces the definition, a collect task runs
// the plug-in and reads its messages, the heartbeat reads name and state.
// Name, path and definition are guarded by a lock of their own; the state is
// atomic; runs are serialised by a second (recursive) lock, which a caller
// can hold across a run and the reading of its results (lockRun).
class Instance {
 public:
  Instance(const std::string& name, const std::string& pluginPath, const nlohmann::json& pluginDefinition,
           const std::string& definitionFilePath);
  Instance(const std::string& name, const std::string& pluginPath, const nlohmann::json& pluginDefinition,
           const std::string& definitionFilePath, const std::string& userMessageSchemaPath);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Takes "name" and "pluginLocation" from the document when they are strings.
  void setPluginDefinition(const nlohmann::json& pluginDefinition);
  nlohmann::json getPluginDefinition() const;
  std::string getDefinitionFilePath() const;
  std::string getName() const;
  std::string getPluginPath() const;

  State getState() const { return m_state.load(); }
  void setState(State state) { m_state.store(state); }

  // The valid messages and the invalid-line count of the last run.
  std::vector<nlohmann::json> getMessages() const;
  std::uint64_t getBadMessageCount() const;

  // Held, it keeps other callers' runs out until the caller has read the
  // results of its own run.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lockRun() const {
    return std::unique_lock<std::recursive_mutex>(m_runMutex);
  }

  // The runtime's interrupt flag: a run still going when it is set has its
  // plug-in ended. Null (the default) means nothing interrupts a run.
  void setInterruptFlag(const std::atomic<bool>* interrupt) { m_interrupt.store(interrupt); }

  bool isValidPlugin();
  // One run; true when the plug-in wrote anything to standard output. A run
  // whose output passes a limit above fails and keeps no message.
  bool doDataCollection();
  void processStandardOut(const std::string& output);

  bool capturesStderr() const { return m_capturePluginStderr; }
  std::string toString() const;
  // Creation time as UTC, "%F %T %Z".
  std::string getCreationTime() const;

 private:
  bool isValidPlugin(const std::string& name, const std::string& pluginPath) const;
  void decideStderrCapture(const std::string& name);

  std::string m_name;
  std::string m_pluginPath;
  nlohmann::json m_pluginDefinition;
  std::string m_definitionFilePath;
  std::atomic<State> m_state{DEFINED};
  std::time_t m_creationTime;
  std::vector<nlohmann::json> m_messages;
  std::uint64_t m_badMessageCount = 0;
  std::string m_userMessageSchemaPath;
  bool m_capturePluginStderr = false;

  mutable std::mutex m_mutex;               // name, path, definition
  mutable std::recursive_mutex m_runMutex;  // runs, messages, count
  std::atomic<const std::atomic<bool>*> m_interrupt{nullptr};
};

}  // namespace Common::Plugin
