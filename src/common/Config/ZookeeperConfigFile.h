#pragma once

#include <string>

namespace Common::Config {

inline constexpr const char* ZOOKEEPER_PROPERTIES_FILE = "zookeeper.properties";
inline constexpr const char* ZOOKEEPER_CONNECTION_KEY = "ZooKeeperConnectionString";
inline constexpr const char* ZOOKEEPER_NODE_PATH_KEY = "ZNodePath";
inline constexpr const char* DEFAULT_ZOOKEEPER_CONNECTION = "localhost:2181";
inline constexpr const char* ZNODE_PATH_VERSION_1 = "/darnu_master";
inline constexpr const char* ZNODE_PATH_VERSION_2 = "/darnu_master_v2";
inline constexpr const char* ZOOKEEPER_CONNECT_ENV_VAR = "XKT_ZOOKEEPER_CONNECT";
inline constexpr const char* ZNODE_PATH_ENV_VAR = "XKT_ZNODE_PATH";

// Where the ZooKeeper ensemble is and under which root node the collector's
// configuration lives: zookeeper.properties, created with the local default
// connection when it does not exist, overridden by XKT_ZOOKEEPER_CONNECT and
// XKT_ZNODE_PATH.
class ZookeeperConfigFile {
 public:
  explicit ZookeeperConfigFile(std::string fileName);

  // Reads the file or creates the default one, then applies the defaults and
  // the environment. Throws when the file exists but cannot be read, or when
  // it cannot be created.
  void ReadFile();
  // Throws "The zookeeper connection information is missing." when empty.
  std::string GetZookeeperConnection() const;
  // Throws "The zookeeper node path information is missing." when empty.
  std::string GetZookeeperPath() const;

  void CreateDefaultFile();
  void EnvOverride();

 private:
  std::string m_fileName;
  std::string m_zookeeperConnection;
  std::string m_zookeeperPath;
};

}  // namespace Common::Config
