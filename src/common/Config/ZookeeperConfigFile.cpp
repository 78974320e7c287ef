/*
 * Loads the ZooKeeper connection string and root node path from a property file, and writes a
 * default file when none exists. A missing node path, or the first-version one, is then replaced
 * by the second-version path. Two environment variables can override both values afterwards. The
 * getters throw on an empty value instead of returning it.
 */
#include "common/Config/ZookeeperConfigFile.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "common/Config/PropertyFile.h"
#include "common/logging/Log.h"

namespace Common::Config {

ZookeeperConfigFile::ZookeeperConfigFile(std::string fileName) : m_fileName(std::move(fileName)) {}

// zookeeper.properties: property lines (see PropertyFile.h) ended by a line
// feed only, so a carriage return stays part of the value; keys in any letter
// case, values unchanged, the last line of a key wins.
void ZookeeperConfigFile::ReadFile() {
  const auto text = ReadPropertyFile(m_fileName);
  if (text) {
    // Lines end only at "\n". A key that matches neither name, compared without regard to case, is
    // ignored.
    for (const auto& [key, value] : ParseProperties(*text, "\n")) {
      if (boost::algorithm::iequals(key, ZOOKEEPER_CONNECTION_KEY)) {
        m_zookeeperConnection = value;
      } else if (boost::algorithm::iequals(key, ZOOKEEPER_NODE_PATH_KEY)) {
        m_zookeeperPath = value;
      }
    }
  } else {
    // The new file holds only the connection key, so the node path comes from the fallback below.
    // A write failure throws out of ReadFile.
    CreateDefaultFile();
  }
  // This runs after the file is read and before the environment is applied. So "/darnu_master" in
  // the file becomes "/darnu_master_v2", but the same value in XKT_ZNODE_PATH is kept as given.
  if (m_zookeeperPath.empty() || m_zookeeperPath == ZNODE_PATH_VERSION_1) {
    m_zookeeperPath = ZNODE_PATH_VERSION_2;
  }
  EnvOverride();
}

std::string ZookeeperConfigFile::GetZookeeperConnection() const {
  if (m_zookeeperConnection.empty()) {
    throw std::runtime_error("The zookeeper connection information is missing.");
  }
  return m_zookeeperConnection;
}

std::string ZookeeperConfigFile::GetZookeeperPath() const {
  if (m_zookeeperPath.empty()) {
    throw std::runtime_error("The zookeeper node path information is missing.");
  }
  return m_zookeeperPath;
}

void ZookeeperConfigFile::CreateDefaultFile() {
  m_zookeeperConnection = DEFAULT_ZOOKEEPER_CONNECTION;
  WritePropertyFile(m_fileName, {std::string(ZOOKEEPER_CONNECTION_KEY) + "=" + m_zookeeperConnection},
                    "Unable to write settings to the zookeeper file. Error: ");
}

void ZookeeperConfigFile::EnvOverride() {
  // A variable that is set but empty still replaces the value, and the getter then throws.
  if (const char* value = std::getenv(ZOOKEEPER_CONNECT_ENV_VAR)) {
    m_zookeeperConnection = value;
    Common::Logging::Log::Get()(Common::Logging::debug)
        << "Environment variable '" << ZOOKEEPER_CONNECT_ENV_VAR << "' value: " << m_zookeeperConnection;
  }
  if (const char* value = std::getenv(ZNODE_PATH_ENV_VAR)) {
    m_zookeeperPath = value;
    Common::Logging::Log::Get()(Common::Logging::debug)
        << "Environment variable '" << ZNODE_PATH_ENV_VAR << "' value: " << m_zookeeperPath;
  }
}

}  // namespace Common::Config
