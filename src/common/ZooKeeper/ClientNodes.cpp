// Reading and watching the collector's nodes: the Kafka node, this host's
// collector node and the configuration node it assigns.

#include <zookeeper/zookeeper.h>

#include <vector>

#include "common/ZooKeeper/Client.h"
#include "common/logging/Log.h"
#include "common/utils/JsonText.h"
#include "common/utils/Wakeup.h"

namespace Common::ZooKeeper {

namespace {

using Common::Logging::Log;

// A node that keeps growing between two reads is given up after this many.
constexpr int MAX_READS_PER_NODE = 4;

// Sets an existence watch on a node: its creation, change or deletion
// raises an event. ZOK when the node exists, ZNONODE when it does not (the
// watch then waits for its creation), or the library's error.
int WatchExistence(zhandle_t* zh, const std::string& path) {
  struct Stat stat {};
  return zoo_exists(zh, path.c_str(), SET_WATCH_TRUE, &stat);
}

// Reads the whole data of a node and renews its data watch. The first read
// uses the usual buffer; when the node's stat shows more data than fitted,
// the node is read again with a buffer of that size, so a large
// configuration is never cut short. A node without data gives empty text.
// A read of a missing node leaves no watch behind, so a missing node gets an
// existence watch instead: whenever it is created, it is read again. One
// created between the read and that watch is read at once. When the node
// stays missing (ZNONODE), `existenceWatch` receives the result of that
// watch: ZNONODE while it waits for the creation, or the library's error.
int ReadNode(zhandle_t* zh, const std::string& path, std::string& text, int* existenceWatch = nullptr) {
  std::vector<char> buffer(ZOOKEEPER_BUFFER_LEN, 0);
  for (int read = 0; read < MAX_READS_PER_NODE; ++read) {
    int length = static_cast<int>(buffer.size());
    struct Stat stat {};
    const int rc = zoo_get(zh, path.c_str(), SET_WATCH_TRUE, buffer.data(), &length, &stat);
    if (rc == ZNONODE) {
      const int watched = WatchExistence(zh, path);
      if (watched == ZOK) {
        continue;
      }
      if (existenceWatch != nullptr) {
        *existenceWatch = watched;
      }
    }
    if (rc != ZOK) {
      return rc;
    }
    if (stat.dataLength > static_cast<int>(buffer.size())) {
      buffer.assign(static_cast<size_t>(stat.dataLength), 0);
      continue;
    }
    text.assign(buffer.data(), length > 0 ? static_cast<size_t>(length) : 0);
    return ZOK;
  }
  return ZSYSTEMERROR;
}

// A node's value quoted in an error line: cut like any outside text.
std::string Dump(const nlohmann::json& value) {
  return Utils::QuoteOutsideText(Utils::DumpJson(value));
}

}  // namespace

// The whole text must be one JSON document; what does not parse (a document
// nested too deeply included) becomes an empty object, so that a broken node
// never leaves a stale document behind.
static nlohmann::json GetJson(std::string text) {
  try {
    return Utils::ParseJson(text);
  } catch (const nlohmann::json::parse_error&) {
    Log::Get()(Logging::error) << "Error parsing JSON. JSON: " << Utils::QuoteOutsideText(text);
  } catch (...) {
  }
  return nlohmann::json::object();
}

bool Client::isUnassignedConfigPath(const std::string& path) const {
  return path == m_masterZNode + ZOOKEEPER_CONFIG_NODE + "/" + ZOOKEEPER_UNASSIGNED_CONFIG_NAME;
}

void Client::EmptyConfiguration() {
  m_currentConfig.clear();
  m_currentConfigString.clear();
}

void Client::InvalidKafkaNode(const std::string& path, const nlohmann::json& value) {
  Log::Get()(Logging::error) << "The kafka node " << path << " has invalid or missing json data. Json: " << Dump(value);
  m_kafkaConnectionString.clear();
  m_kafkaConfigChanged.store(true);
}

void Client::NodeGone(const std::string& path, int existenceWatch) {
  if (existenceWatch == ZNONODE) {
    Log::Get()(Logging::debug) << "The znode " << path << " was deleted, a watch for its creation is now set.";
  } else {
    Log::Get()(Logging::error) << "Unable to watch the deleted znode " << path << ". Error: " << existenceWatch;
  }
}

void Client::HandleKafkaNodeChange(zhandle_t* zh, ReadCause cause) {
  const std::string path = m_masterZNode + ZOOKEEPER_KAFKA_NODE;
  std::string text;
  int existenceWatch = ZNONODE;
  const int rc = ReadNode(zh, path, text, &existenceWatch);
  if (rc == ZNONODE && cause == ReadCause::Event) {
    NodeGone(path, existenceWatch);
    return;
  }
  if (rc != ZOK) {
    Log::Get()(Logging::error) << "Unable to read the kafka node at " << path;
    m_kafkaConnectionString.clear();
    m_kafkaConfigChanged.store(true);
    return;
  }
  const nlohmann::json value = GetJson(text);
  const auto properties = value.is_object() ? value.find("properties") : value.end();
  if (!value.is_object() || properties == value.end() || !properties->is_array()) {
    InvalidKafkaNode(path, value);
    return;
  }
  for (const auto& element : *properties) {
    if (!element.is_object()) {
      continue;
    }
    const auto name = element.find("name");
    if (name == element.end() || !name->is_string() || name->get_ref<const std::string&>() != "kafkaConnection") {
      continue;
    }
    const auto brokers = element.find("value");
    if (brokers == element.end() || !brokers->is_string()) {
      InvalidKafkaNode(path, value);
      return;
    }
    const auto& list = brokers->get_ref<const std::string&>();
    if (list == m_kafkaConnectionString) {
      continue;
    }
    Log::Get()(Logging::info) << "Found kafka connection string: " << list;
    m_kafkaConnectionString = list;
    m_kafkaConfigChanged.store(true);
    return;
  }
}

void Client::HandleCollectorNodeWatched(zhandle_t* zh) {
  const std::string path = m_masterZNode + ZOOKEEPER_COLLECTOR_NODE + "/" + m_guid;
  struct Stat stat {};
  if (zoo_exists(zh, path.c_str(), SET_WATCH_TRUE, &stat) != ZOK) {
    Log::Get()(Logging::debug) << "The collector node " << path << " did not exist, a watch is now set.";
    return;
  }
  Log::Get()(Logging::debug) << "The collector node " << path << " exists.";
  HandleCollectorNodeChange(zh, ReadCause::Open);
}

void Client::HandleCollectorNodeChange(zhandle_t* zh, ReadCause cause) {
  const std::string path = m_masterZNode + ZOOKEEPER_COLLECTOR_NODE + "/" + m_guid;
  std::string text;
  int existenceWatch = ZNONODE;
  const int read = ReadNode(zh, path, text, &existenceWatch);
  if (read == ZNONODE && cause == ReadCause::Event) {
    NodeGone(path, existenceWatch);
    return;
  }
  if (read != ZOK) {
    Log::Get()(Logging::error) << "Unable to read the collector node at " << path;
    EmptyConfiguration();
    m_configChanged.store(true);
    return;
  }
  const nlohmann::json value = GetJson(text);
  const auto assigned = value.is_object() ? value.find("configuration") : value.end();
  if (!value.is_object() || assigned == value.end() || !assigned->is_string()) {
    Log::Get()(Logging::error) << "The collector node " << path
                               << " has invalid or missing json data. Json: " << Dump(value);
    EmptyConfiguration();
    m_configChanged.store(true);
    return;
  }

  const std::string configPath = assigned->get<std::string>();
  if (configPath != m_currentConfigPath) {
    Log::Get()(Logging::debug) << "HandleCollectorNodeChange config assignment change:" << m_currentConfigPath << " -> "
                               << configPath;
    m_currentConfigPath = configPath;
    Log::Get()(Logging::info) << "Using configuration: " << configPath;
  }
  if (isUnassignedConfigPath(configPath)) {
    EmptyConfiguration();
    m_configChanged.store(true);
    Log::Get()(Logging::info) << "Collector configuration is not assigned.";
    return;
  }

  std::string configText;
  const int rc = ReadNode(zh, configPath, configText);
  if (rc == ZNONODE) {
    EmptyConfiguration();
    m_configChanged.store(true);
    Log::Get()(Logging::error) << "The configuration znode " << configPath << " does not exist.";
    return;
  }
  if (rc != ZOK) {
    EmptyConfiguration();
    m_configChanged.store(true);
    Log::Get()(Logging::error) << "Error getting data for znode " << configPath << ". Error: " << rc;
    return;
  }
  if (configText == m_currentConfigString) {
    Log::Get()(Logging::debug) << "HandleCollectorNodeChange: Configuration did not change";
    return;
  }
  Log::Get()(Logging::debug) << "HandleCollectorNodeChange: Configuration did change";
  m_currentConfigString = configText;
  m_currentConfig = GetJson(configText);
  m_configChanged.store(true);
}

void Client::HandleConfigNodeChange(zhandle_t* zh) {
  std::string text;
  int existenceWatch = ZNONODE;
  const int rc = ReadNode(zh, m_currentConfigPath, text, &existenceWatch);
  if (rc == ZNONODE) {
    NodeGone(m_currentConfigPath, existenceWatch);
    return;
  }
  if (rc != ZOK) {
    return;
  }
  if (text == m_currentConfigString) {
    Log::Get()(Logging::debug) << "HandleConfigNodeChange: Configuration did not change";
    return;
  }
  Log::Get()(Logging::debug) << "HandleConfigNodeChange: Configuration did change";
  m_currentConfigString = text;
  m_currentConfig = GetJson(text);
  m_configChanged.store(true);
}

void Client::watcher(zhandle_t* zh, int type, int state, const char* path, void* context) {
  // Runs on the library's completion thread: nothing may be thrown back into C.
  try {
    if (context != nullptr) {
      static_cast<Client*>(context)->OnWatchEvent(zh, type, state, path);
    }
  } catch (...) {
  }
}

void Client::NotifyChangeWakeup() const {
  if (Utils::Wakeup* wakeup = m_changeWakeup.load()) {
    wakeup->Notify();
  }
}

bool Client::IsWatchedNode(const std::string& path) const {
  return (path == m_currentConfigPath && !isUnassignedConfigPath(path)) ||
         path == m_masterZNode + ZOOKEEPER_COLLECTOR_NODE + "/" + m_guid ||
         path == m_masterZNode + ZOOKEEPER_KAFKA_NODE;
}

void Client::OnWatchEvent(zhandle_t* zh, int type, int state, const char* path) {
  // A session event only wakes the runtime, which asks Connected: a lost
  // session is handled there. Child events are not acted on.
  if (type == ZOO_SESSION_EVENT) {
    NotifyChangeWakeup();
    return;
  }
  if (path == nullptr || state != ZOO_CONNECTED_STATE ||
      (type != ZOO_CHANGED_EVENT && type != ZOO_CREATED_EVENT && type != ZOO_DELETED_EVENT)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    // Checked under the mutex: an event of a handle that Open is still
    // publishing waits here, one of a detached handle is dropped.
    if (!IsKept(zh)) {
      return;
    }
    const std::string node(path);
    if (type == ZOO_DELETED_EVENT) {
      // Replacing a node by deleting and creating it is an ordinary edit: the
      // deletion leaves no watch behind, so one is set for the creation.
      // Meanwhile the agent keeps what it runs; a node that is already back
      // is read as a change.
      if (!IsWatchedNode(node)) {
        return;
      }
      const int rc = WatchExistence(zh, node);
      if (rc != ZOK) {
        NodeGone(node, rc);
        return;
      }
    }
    Log::Get()(Logging::debug) << "Zookeeper update detected on " << node << ".";
    if (node == m_currentConfigPath) {
      HandleConfigNodeChange(zh);
    } else if (node == m_masterZNode + ZOOKEEPER_COLLECTOR_NODE + "/" + m_guid) {
      HandleCollectorNodeChange(zh, ReadCause::Event);
    } else if (node == m_masterZNode + ZOOKEEPER_KAFKA_NODE) {
      HandleKafkaNodeChange(zh, ReadCause::Event);
    }
  }
  NotifyChangeWakeup();
}

}  // namespace Common::ZooKeeper
