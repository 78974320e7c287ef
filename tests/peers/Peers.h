#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// From the ZooKeeper C client; declared here so that this header does not
// pull in zookeeper.h (which callers must compile with THREADED).
typedef struct _zhandle zhandle_t;
struct ACL_vector;

namespace TestPeers {

// A standalone ZooKeeper server on 127.0.0.1, started by tests/peers/zookeeper.sh
// with a free port and a data directory of its own. The server is stopped by
// its process id when the object goes away, and also by the script's watcher
// should this process die without running destructors.
class ZooKeeperServer {
 public:
  // Starts the server and waits until it serves clients (at most 90 s);
  // throws std::runtime_error when it does not come up. Without a directory
  // a new one is made under $TMPDIR and removed again by the destructor; a
  // given directory (for example a TestSupport::TempDir) is left in place.
  ZooKeeperServer();
  explicit ZooKeeperServer(const std::filesystem::path& dataDir);
  ~ZooKeeperServer();
  ZooKeeperServer(const ZooKeeperServer&) = delete;
  ZooKeeperServer& operator=(const ZooKeeperServer&) = delete;

  // "127.0.0.1:PORT", the connection string for zookeeper_init.
  const std::string& ConnectString() const { return m_connect; }
  int Port() const { return m_port; }
  // Process id of the running server; 0 while stopped.
  pid_t Pid() const { return m_pid; }
  const std::filesystem::path& DataDir() const { return m_dataDir; }
  bool Running() const { return m_pid != 0; }
  // How long the last start took until the server answered.
  std::chrono::milliseconds StartDuration() const { return m_startDuration; }

  // The last lines of the server's own log, for failure messages.
  std::string LogTail(size_t lines = 40) const;

  // Stops the server and waits until the process is gone; the port and the
  // data stay, so Start brings the same server back. No-op when stopped.
  void Stop();
  // Starts the stopped server again on the same port and data directory:
  // clients reconnect to it and keep their sessions (within their time-out).
  void Start();
  void Restart();

 private:
  void Launch(bool again);

  std::filesystem::path m_dataDir;
  bool m_ownsDataDir = false;
  std::string m_connect;
  int m_port = 0;
  pid_t m_pid = 0;
  std::chrono::milliseconds m_startDuration{0};
};

// The Kafka node's document naming the given broker list, as operators write it.
std::string KafkaNode(const std::string& brokers);

// An operator's session on a ZooKeeper server, with the ZooKeeper C client:
// creates, changes and deletes nodes as an operator's tooling would. Each call
// throws std::runtime_error naming the node and the client's error when the
// server refuses it.
class ZkAdmin {
 public:
  // Waits up to 60 s for the session; throws std::runtime_error without one.
  explicit ZkAdmin(const std::string& connect);
  // Closes the session.
  ~ZkAdmin();
  ZkAdmin(const ZkAdmin&) = delete;
  ZkAdmin& operator=(const ZkAdmin&) = delete;

  // A persistent node; a null `acl` means open to anyone.
  void Create(const std::string& path, const std::string& data, const ACL_vector* acl = nullptr);
  // Replaces the data whatever the node's version.
  void Set(const std::string& path, const std::string& data);
  // Removes the node whatever its version.
  void Delete(const std::string& path);
  // Writes the node (creates it when `create`) and removes it in one
  // transaction: a watch on the node fires for the write, but no reader,
  // not even one woken by that event, can find the node written.
  void WriteAndDelete(const std::string& path, const std::string& data, bool create = false);

  // ROOT, ROOT/kafka with the broker list, ROOT/collectors and, unless left
  // out, ROOT/configs; no collector node yet.
  void Tree(const std::string& root, const std::string& brokers, bool withConfigs = true);
  // Creates ROOT/configs/NAME with the configuration text and the collector
  // node ROOT/collectors/GUID that points at it.
  void Assign(const std::string& root, const std::string& guid, const std::string& name,
              const std::string& configuration);

 private:
  zhandle_t* m_zh = nullptr;
};

// A Kafka-protocol cluster of N brokers (ids 1..N) on 127.0.0.1, run by the
// darnu-test-broker program. Its brokers keep their ports across Down/Up.
class KafkaTestBroker {
 public:
  struct Topic {
    std::string name;
    int partitions = 1;
    int replicas = 1;
  };

  // Starts the cluster with the given topics already created and waits for
  // its bootstrap line (at most 60 s); throws std::runtime_error on failure.
  explicit KafkaTestBroker(int brokers = 1, const std::vector<Topic>& topics = {});
  // Asks the cluster to quit and reaps it.
  ~KafkaTestBroker();
  KafkaTestBroker(const KafkaTestBroker&) = delete;
  KafkaTestBroker& operator=(const KafkaTestBroker&) = delete;

  // "127.0.0.1:P1,127.0.0.1:P2,...", the value for bootstrap.servers.
  const std::string& Bootstrap() const { return m_bootstrap; }
  // The address of each broker, index 0 being broker id 1.
  std::vector<std::string> BrokerAddresses() const;
  int BrokerCount() const { return m_brokers; }
  pid_t Pid() const { return m_pid; }
  std::chrono::milliseconds StartDuration() const { return m_startDuration; }

  // Each throws std::runtime_error with the cluster's answer when it refuses.
  // Down drops the broker's connections and refuses new ones until Up.
  void Down(int brokerId);
  void Up(int brokerId);
  // Delays every answer of the broker by the given time.
  void Rtt(int brokerId, int milliseconds);
  void CreateTopic(const std::string& name, int partitions, int replicas = 1);
  // The next `count` produce requests the cluster receives fail with the
  // Kafka protocol error `code` (for example 10, message too large).
  void ProduceErrors(int count, int code);
  // Metadata requests for the topic answer with the Kafka protocol error
  // `code` (3: unknown topic, so producers never learn a partition of it).
  void TopicError(const std::string& name, int code);
  // Stops the cluster now; the destructor then has nothing left to do.
  void Quit();

 private:
  std::string Command(const std::string& line);
  std::string ReadLine(std::chrono::milliseconds timeout);
  void Reap();

  int m_brokers = 0;
  pid_t m_pid = 0;
  int m_toChild = -1;
  int m_fromChild = -1;
  std::string m_buffer;
  std::string m_bootstrap;
  std::chrono::milliseconds m_startDuration{0};
};

// True while the process exists and has not exited. A process that exited
// but is not reaped yet (an orphan waiting for init) counts as gone.
bool ProcessAlive(pid_t pid);

// One record read back from a topic.
struct KafkaRecord {
  int32_t partition = 0;
  int64_t offset = 0;
  std::string key;
  std::string payload;
};

// Reads records of a topic from the start of every partition with a real
// librdkafka consumer until `count` records have arrived or `timeout` has
// passed, and returns what it got (ordered by partition, then offset).
// Throws std::runtime_error when the consumer cannot be set up or the topic
// is unknown.
std::vector<KafkaRecord> ConsumeRecords(const std::string& bootstrap, const std::string& topic, size_t count,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace TestPeers
