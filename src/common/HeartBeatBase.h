#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "common/ISerializeable.h"
#include "common/Plugin/InstanceMetadata.h"

namespace Common {

enum class HeartbeatStatus { Error, Normal, Stopped };

// Longest warning or error text a heartbeat carries, in bytes; longer ones
// are cut on a character boundary.
inline constexpr std::size_t HEARTBEAT_MAX_ERROR_LENGTH = 255;
// Warning and error texts a heartbeat carries at most; how many more there
// were follows them as one more text, this prefix and the number.
inline constexpr std::size_t HEARTBEAT_MAX_ERRORS = 100;
inline constexpr const char* HEARTBEAT_LEFT_OUT_PREFIX = "Warning and error texts left out of this heartbeat: ";

// "2024-01-05 10:15:00 UTC": the time in whole seconds.
std::string GetFormatedTime(const boost::posix_time::ptime& time);

// The heartbeat record: tells the central service at every heartbeat interval
// that the agent is alive, which configuration it runs, whether it met
// warnings or errors since the previous heartbeat and what its plug-ins do.
// The driver keeps one for the whole run on the main thread; the Kafka client
// serializes it, adds "guid" and produces it at once.
class HeartBeatBase : public ISerializeable {
 public:
  HeartBeatBase();
  ~HeartBeatBase() override = default;

  // One object with "config", "errors", "heartbeat_interval", "hostname",
  // "os", "plugins", "start_time", "state", "timestamp" and "version".
  void Serialize(nlohmann::json& messages) const override;
  // Learns what the platform can tell about the host; nothing here.
  virtual void Initialize() {}
  virtual void SetOSName(const std::string& osName) = 0;
  virtual void SetHostName(const std::string& hostName) = 0;

  void SetStatus(HeartbeatStatus status) { m_status = status; }
  // Texts longer than HEARTBEAT_MAX_ERROR_LENGTH bytes are cut, never inside
  // a UTF-8 character. Bytes that are not UTF-8 stay; the JSON writer
  // replaces them. Past HEARTBEAT_MAX_ERRORS texts a further one is only
  // counted as left out.
  void AddErrorMessage(std::string text);
  // Texts that were left out before they reached the record.
  void AddLeftOutErrors(std::uint64_t count) { m_leftOutErrors += count; }
  void ClearErrorMessages() {
    m_errorMessages.clear();
    m_leftOutErrors = 0;
  }
  // Takes the warning and error texts the logger collected since the last
  // call (the newest, in byte order, and the count of the rest) and sets the
  // status: Error when there were any, else Normal.
  void CollectLoggedErrors();
  void SetConfigName(const std::string& configName) { m_chosenConfig = configName; }
  // Seconds.
  void SetInterval(std::uint64_t interval) { m_interval = interval; }
  void SetVersionString(const std::string& version) { m_version = version; }
  void SetPluginInstances(std::vector<Plugin::InstanceMetadata> plugins) { m_plugins = std::move(plugins); }

  const std::string& GetOSName() const { return m_osName; }
  HeartbeatStatus GetStatus() const { return m_status; }
  const std::vector<std::string>& GetErrorMessages() const { return m_errorMessages; }
  std::uint64_t GetLeftOutErrors() const { return m_leftOutErrors; }

 protected:
  HeartbeatStatus m_status = HeartbeatStatus::Normal;
  std::string m_osName = "Unknown";
  std::string m_hostname;
  boost::posix_time::ptime m_startTime;
  std::vector<std::string> m_errorMessages;
  std::string m_chosenConfig;
  std::uint64_t m_interval = 30;
  std::string m_version = "Unknown";
  std::vector<Plugin::InstanceMetadata> m_plugins;
  std::uint64_t m_leftOutErrors = 0;
};

}  // namespace Common
