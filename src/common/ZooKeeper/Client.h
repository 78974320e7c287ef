#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace Common::Utils {
class Wakeup;
}

// The ZooKeeper C client's session handle (zhandle_t); its header stays out of
// ours so that only the client's own sources see the C API.
struct _zhandle;

namespace Common::ZooKeeper {

inline constexpr int SESSION_TIMEOUT_MS = 300000;
// Seconds an attempt waits for its session to become connected; also the
// pause before the next attempt.
inline constexpr int ZOOKEEPER_CONNECTION_TIMEOUT = 5;
inline constexpr std::chrono::milliseconds MAX_THREAD_SLEEP_TIME{100};
inline constexpr std::chrono::milliseconds ZOOKEEPER_ZNODE_MISSING_TIMEOUT{30000};
// Size of the first read of a node; a node with more data is read again with
// a buffer that holds all of it.
inline constexpr int ZOOKEEPER_BUFFER_LEN = 8192;
inline constexpr int SET_WATCH_TRUE = 1;
inline constexpr int SET_WATCH_FALSE = 0;
inline constexpr const char* ZOOKEEPER_MASTER_NODE = "/darnu_master_v2";
inline constexpr const char* ZOOKEEPER_KAFKA_NODE = "/kafka";
inline constexpr const char* ZOOKEEPER_COLLECTOR_NODE = "/collectors";
inline constexpr const char* ZOOKEEPER_CONFIG_NODE = "/configs";
inline constexpr const char* ZOOKEEPER_UNASSIGNED_CONFIG_NAME = "unassigned";

// The waits of Open. The defaults are the agent's fixed timings; in-process
// tests shorten them.
struct ClientTimings {
  std::chrono::seconds connectionTimeout{ZOOKEEPER_CONNECTION_TIMEOUT};
  std::chrono::milliseconds retryPause{std::chrono::seconds(ZOOKEEPER_CONNECTION_TIMEOUT)};
  std::chrono::milliseconds missingNodePause{ZOOKEEPER_ZNODE_MISSING_TIMEOUT};
};

// The collector's link to its ZooKeeper ensemble: keeps one session, reads the
// Kafka broker list and the configuration assigned to this host's GUID, and
// watches those nodes. Node layout under the root R:
//   R/kafka             {"properties":[{"name":"kafkaConnection","value":"<brokers>"}, ...]}
//   R/collectors/<GUID> {"configuration":"R/configs/<name>"}
//   R/configs/<name>    the configuration document
// Watch events arrive on the ZooKeeper library's completion thread; the node
// handlers run under m_callbackMutex, both from there and from Open.
class Client {
 public:
  // `interrupt` is the runtime's interrupt flag; null means nothing
  // interrupts Open. Nothing connects before Open.
  Client(const std::string& connectionString, const std::string& guid, const std::string& masterZNode,
         const std::atomic<bool>* interrupt, ClientTimings timings = {});
  Client(const std::string& connectionString, const std::string& guid, const std::atomic<bool>* interrupt,
         ClientTimings timings = {});
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks until a session is connected and the root, Kafka, collectors and
  // configs nodes exist, then reads the Kafka and collector nodes; returns
  // early when the interrupt flag is set. Retries for as long as it takes and
  // throws nothing. Concurrent calls are serialised: a caller that had to
  // wait returns at once when the session it waited for is connected.
  void Open();
  // Detaches the kept session (late events are ignored from then on) and
  // closes it. The client may be opened again.
  void Close();
  bool Connected() const;

  // The name of the assigned configuration: the text after the last "/" of
  // its path ("unassigned" before any assignment).
  std::string GetConfigName() const;
  std::string GetKafkaConnectionString() const;
  nlohmann::json GetConfig() const;

  // The change flags are only ever set by the client; the runtime's
  // configuration step clears them once it has taken the change.
  bool ConfigChanges() const { return m_configChanged.load(); }
  bool KafkaConfigChanges() const { return m_kafkaConfigChanged.load(); }
  void ResetConfigChanges() { m_configChanged.store(false); }
  void ResetKafkaConfigChanges() { m_kafkaConfigChanged.store(false); }
  // Raised (from the library's completion thread, or from Open) after a
  // node event has been handled, so after any change flag was raised, and on
  // every event of the session's state, so that the runtime learns of a lost
  // session without polling. May be null; the object must outlive the client
  // or its Close.
  void SetChangeWakeup(Utils::Wakeup* wakeup) { m_changeWakeup.store(wakeup); }

 private:
  struct HandleCloser {
    void operator()(_zhandle* handle) const;
  };
  using HandlePtr = std::unique_ptr<_zhandle, HandleCloser>;

  void OpenLocked();
  // Ordered by host name, which is the order in which hosts are tried; the
  // first port given for a host wins.
  std::map<std::string, std::string> getValidatedZkHosts() const;
  // The validated entries joined as a connection string for the library.
  static std::string JoinHosts(const std::map<std::string, std::string>& hosts);
  bool isZkHostsExist(const std::map<std::string, std::string>& hosts, bool printMessages) const;
  bool SleepWithInterruptCheck(std::chrono::milliseconds duration) const;
  bool Interrupted() const;
  bool isUnassignedConfigPath(const std::string& path) const;
  // The Kafka node, this host's collector node or the assigned configuration
  // node.
  bool IsWatchedNode(const std::string& path) const;

  // Replaces the kept handle and returns the one kept before, without closing it.
  HandlePtr SwapHandle(HandlePtr handle);
  // Closes a handle that is no longer kept: first lets a handler still
  // running on it finish, then closes it outside every lock of this class.
  void Dispose(HandlePtr handle);
  bool IsKept(const _zhandle* handle) const;

  // Why a node is read. A node that an event's read finds missing was
  // deleted after the event (written, then deleted and created again): it is
  // handled as its deletion, and the agent keeps what it runs. A node
  // missing at the reads of Open is a failed read.
  enum class ReadCause { Open, Event };

  // Node handlers; each runs with m_callbackMutex held.
  void HandleKafkaNodeChange(_zhandle* zh, ReadCause cause);
  void HandleCollectorNodeWatched(_zhandle* zh);
  void HandleCollectorNodeChange(_zhandle* zh, ReadCause cause);
  void HandleConfigNodeChange(_zhandle* zh);
  // A watched node found deleted; `existenceWatch` is the result of the
  // watch set for its creation (ZNONODE when it is set).
  void NodeGone(const std::string& path, int existenceWatch);
  void EmptyConfiguration();
  void InvalidKafkaNode(const std::string& path, const nlohmann::json& value);

  void NotifyChangeWakeup() const;
  static void watcher(_zhandle* zh, int type, int state, const char* path, void* context);
  void OnWatchEvent(_zhandle* zh, int type, int state, const char* path);

  nlohmann::json m_currentConfig;
  std::string m_currentConfigString;
  std::string m_connectionString;
  std::string m_kafkaConnectionString;
  std::string m_guid;
  HandlePtr m_zhandle;
  mutable std::mutex m_callbackMutex;
  std::atomic<bool> m_configChanged{false};
  std::atomic<bool> m_kafkaConfigChanged{false};
  std::string m_currentConfigPath{ZOOKEEPER_UNASSIGNED_CONFIG_NAME};
  std::string m_masterZNode;
  const std::atomic<bool>* m_interrupt;
  std::atomic<Utils::Wakeup*> m_changeWakeup{nullptr};

  ClientTimings m_timings;
  // Guards m_zhandle itself; held only to swap it, compare it or ask its
  // state, never across a call that waits for the server. Taken after
  // m_callbackMutex when both are needed.
  mutable std::mutex m_handleMutex;
  // Serialises Open between the main thread and a reconnection thread.
  std::mutex m_openMutex;
};

}  // namespace Common::ZooKeeper
