#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace Common::Config {

enum class ConfigKeys : std::uint8_t { ZookeeperConnection = 0, ZookeeperZNode = 1, GlobalUniqueID = 2 };

// Reader of the legacy JSON configuration file ("collector.conf") of earlier
// releases, which held the GUID, the ZooKeeper settings and the Kafka producer
// options in one object:
//   {"GUID": "...", "ZooKeeperConnectionString": "...", "ZNodePath": "...",
//    "Kafka": {"Options": [{"key": "...", "value": "..."}, ...]}}
// It fills in what the current release expects (a GUID, the current root node,
// the default Kafka option) so that the one-time migration can write the
// property files from it.
class JsonConfigFile {
 public:
  JsonConfigFile();

  // Reads and completes the document; a file without a GUID is given one and
  // rewritten. Throws on a missing or unreadable file, a text that is not a
  // JSON object, and a Kafka option whose key or value is not a string.
  void ReadConfigFile(const std::string& filename);
  // Throws "The key <name> does not exist in the configuration file." when the
  // member is missing, and the JSON library's type error when it is not a string.
  void GetConfigValue(ConfigKeys key, std::string& value) const;
  std::vector<std::pair<std::string, std::string>> GetKafkaOptions() const { return m_kafkaOptions; }

  void GenerateAndSaveGuid();
  void EnvOverride();

 private:
  nlohmann::json m_json;
  std::map<ConfigKeys, std::string> m_keyMapping;
  std::string m_cfgFile;
  std::vector<std::pair<std::string, std::string>> m_kafkaOptions;
};

}  // namespace Common::Config
