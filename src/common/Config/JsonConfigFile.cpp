#include "common/Config/JsonConfigFile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "common/Config/KafkaConfigFile.h"
#include "common/Config/PropertyFile.h"
#include "common/Config/ZookeeperConfigFile.h"
#include "common/logging/Log.h"
#include "common/utils/GuidGenerator.h"
#include "common/utils/JsonText.h"

namespace Common::Config {

namespace {

constexpr const char* GUID_MEMBER = "GUID";
constexpr const char* KAFKA_MEMBER = "Kafka";
constexpr const char* OPTIONS_MEMBER = "Options";
constexpr const char* OPTION_KEY_MEMBER = "key";
constexpr const char* OPTION_VALUE_MEMBER = "value";
constexpr int JSON_INDENT = 3;

// The JSON library's parse error quotes the last token it read, which in a
// legacy file can be a password; the position is enough to find the fault.
std::string WithoutLastToken(const std::string& text) {
  const auto position = text.find("; last read:");
  return position == std::string::npos ? text : text.substr(0, position);
}

}  // namespace

JsonConfigFile::JsonConfigFile()
    : m_keyMapping{{ConfigKeys::ZookeeperConnection, ZOOKEEPER_CONNECTION_KEY},
                   {ConfigKeys::ZookeeperZNode, ZOOKEEPER_NODE_PATH_KEY},
                   {ConfigKeys::GlobalUniqueID, GUID_MEMBER}} {}

void JsonConfigFile::ReadConfigFile(const std::string& filename) {
  std::optional<std::string> text;
  try {
    text = ReadPropertyFile(filename);
  } catch (const std::exception&) {
    text.reset();
  }
  if (!text) {
    throw std::runtime_error("Unable to open file: " + filename);
  }
  m_cfgFile = filename;

  try {
    m_json = Common::Utils::ParseJson(*text);
  } catch (const nlohmann::json::parse_error& e) {
    throw std::runtime_error("Unable to parse file: " + filename + ". Error: " + WithoutLastToken(e.what()));
  }
  // Checked before anything is added: the library would silently turn a null
  // document into an object and rewrite the file with it.
  if (!m_json.is_object()) {
    throw std::runtime_error("The configuration file " + filename + " does not hold a JSON object.");
  }

  if (!m_json.contains(GUID_MEMBER)) {
    GenerateAndSaveGuid();
  }

  const std::string& pathMember = m_keyMapping.at(ConfigKeys::ZookeeperZNode);
  if (!m_json.contains(pathMember) || m_json[pathMember] == ZNODE_PATH_VERSION_1) {
    m_json[pathMember] = ZNODE_PATH_VERSION_2;
  }

  m_kafkaOptions.clear();
  const auto kafka = m_json.find(KAFKA_MEMBER);
  if (kafka != m_json.end() && kafka->contains(OPTIONS_MEMBER)) {
    for (const auto& option : (*kafka)[OPTIONS_MEMBER]) {
      if (option.is_object() && option.contains(OPTION_KEY_MEMBER) && option.contains(OPTION_VALUE_MEMBER)) {
        m_kafkaOptions.emplace_back(option[OPTION_KEY_MEMBER].get<std::string>(),
                                    option[OPTION_VALUE_MEMBER].get<std::string>());
      }
    }
  } else {
    m_kafkaOptions.emplace_back(KAFKA_LOG_CONNECTION_CLOSE_KEY, KAFKA_LOG_CONNECTION_CLOSE_DEFAULT);
  }

  EnvOverride();
}

void JsonConfigFile::GetConfigValue(ConfigKeys key, std::string& value) const {
  const std::string& member = m_keyMapping.at(key);
  if (!m_json.contains(member)) {
    throw std::runtime_error("The key " + member + " does not exist in the configuration file.");
  }
  value = m_json.at(member).get<std::string>();
}

void JsonConfigFile::GenerateAndSaveGuid() {
  m_json[GUID_MEMBER] = Common::Utils::GetGuidVersion4();

  // The file is replaced as a whole, so that a failed write cannot cost the
  // settings that are still to be migrated; it keeps its permission bits, and
  // a symbolic link keeps pointing at the rewritten file.
  std::string target = m_cfgFile;
  mode_t mode = 0600;
  std::error_code error;
  const auto resolved = std::filesystem::canonical(m_cfgFile, error);
  if (!error) {
    target = resolved.string();
  }
  struct stat status {};
  if (::stat(target.c_str(), &status) == 0) {
    mode = status.st_mode & 07777;
  }
  ReplaceFile(target, Common::Utils::DumpJson(m_json, JSON_INDENT),
              "Unable to write guid to config file. Error: ", mode);
}

void JsonConfigFile::EnvOverride() {
  if (const char* value = std::getenv(ZOOKEEPER_CONNECT_ENV_VAR)) {
    Common::Logging::Log::Get()(Common::Logging::debug)
        << "Environment variable '" << ZOOKEEPER_CONNECT_ENV_VAR << "' value: " << value;
    m_json[m_keyMapping.at(ConfigKeys::ZookeeperConnection)] = value;
  }
  if (const char* value = std::getenv(ZNODE_PATH_ENV_VAR)) {
    Common::Logging::Log::Get()(Common::Logging::debug)
        << "Environment variable '" << ZNODE_PATH_ENV_VAR << "' value: " << value;
    m_json[m_keyMapping.at(ConfigKeys::ZookeeperZNode)] = value;
  }
}

}  // namespace Common::Config
