#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "common/Config/Collection/DataBufferConfig.h"
#include "common/Config/Collection/DataStreamingConfig.h"
#include "common/ISerializeable.h"
#include "common/Kafka/KafkaDeliveryReport.h"
#include "common/Kafka/KafkaEvent.h"
#include "common/Kafka/KafkaMessage.h"
#include "common/utils/HourlyGate.h"
#include "common/utils/not_null.h"

namespace RdKafka {
class Conf;
}

namespace Common {
class CacheDirectory;
}  // namespace Common

namespace Common::Kafka {

// An object handed to the client could not be serialized; nothing of it was
// produced.
class SerializeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the disk cache lives unless the user option below names a usable
// directory.
inline constexpr const char* DEFAULT_CACHE_PATH = "/var/lib/darnu/collector/data/";
// The user option (kafka.properties) that selects the cache directory; it is
// never handed to librdkafka.
inline constexpr const char* DARNU_DATA_BUFFER = "darnu_data_buffer";

// The cache directory in force, ending in "/": DEFAULT_CACHE_PATH until a
// Connect finds the user's directory usable; that choice then stays for the
// life of the process.
std::string GetCachePath();

// The "timestamp" text of a message: "2024-03-05 14:07:00.000 UTC".
std::string FormatPTime(const boost::posix_time::ptime& time);

// The send thread's fixed timings.
inline constexpr std::chrono::milliseconds SEND_THREAD_FIRST_WAIT{60000};
inline constexpr std::chrono::milliseconds SEND_THREAD_TICK{20000};
inline constexpr unsigned SEND_PASS_EVERY_TICKS = 3;
inline constexpr std::chrono::milliseconds CACHE_REPLAY_WAIT{5000};
inline constexpr std::size_t CACHE_FILES_PER_REPLAY = 20;
inline constexpr std::uint64_t CACHE_WRITES_PER_SIZE_ESTIMATE = 10;

// The send thread's waits. The defaults are the agent's timings; only
// in-process tests and benchmarks pass others, so that passes follow each
// other within seconds.
struct SendThreadTiming {
  std::chrono::milliseconds firstWait = SEND_THREAD_FIRST_WAIT;
  std::chrono::milliseconds tick = SEND_THREAD_TICK;
  unsigned ticksPerSendPass = SEND_PASS_EVERY_TICKS;
  std::chrono::milliseconds replayWait = CACHE_REPLAY_WAIT;
};

// Called on the send thread as each send pass begins, before the pass asks
// whether it may send: in-process tests use it to know where passes fall and
// to set the clock for a pass. The agent passes none.
using SendPassSeam = std::function<void()>;

// The agent's only way to Kafka: one librdkafka producer, one topic handle per
// registered topic, the send queue of metric messages with the send thread
// that produces, caches or drops them, and the settings of the data buffer
// and the streaming window. Heartbeats bypass the queue and are produced at
// once.
//
// Threads: the main thread connects, registers topics, sends heartbeats,
// changes settings and closes; collect tasks queue metric messages; the send
// thread polls the producer (delivery reports and events arrive there) and
// runs the send passes. Locks: the send thread's mutex is taken before the
// queue mutex; the connection and settings mutexes are taken last and only
// for a copy or a look-up; no lock is held across a librdkafka call that can
// call back into this code (poll, destroying a producer).
class KafkaClient {
 public:
  using Options = std::vector<std::pair<std::string, std::string>>;

  explicit KafkaClient(Options options, SendThreadTiming timing = {}, SendPassSeam beforeSendPass = {});
  // Closes the client when that has not been done.
  ~KafkaClient();
  KafkaClient(const KafkaClient&) = delete;
  KafkaClient& operator=(const KafkaClient&) = delete;

  void SetGUID(const std::string& guid);

  // Builds a new producer for the broker list with the built-in settings and
  // then the user's options, forgets the registered topics, picks the cache
  // directory and starts the send thread unless it runs. Throws
  // std::runtime_error naming the refused setting or the failed creation.
  void Connect(const std::string& brokers);
  // Creates the topic's handle on the current producer unless it exists.
  void RegisterTopic(const std::string& topic);

  // Heartbeats: every message of the object gets this client's "guid" and is
  // produced at once. Throws for a topic that is not registered; throws
  // SerializeError, producing nothing, when the object cannot be written.
  void SerializeObjectToStream(const std::string& topic, Utils::not_null<const ISerializeable*> object);
  // Metric messages: each gets "guid" unless it has one and "timestamp" from
  // the observation time, and is queued for the send thread. Throws for a
  // topic that is not registered; a message that cannot be written as JSON
  // stops the call, the messages before it stay queued.
  void SerializeObjectToStream(const std::string& topic, Utils::not_null<const ISerializeable*> object,
                               const boost::posix_time::ptime& observationTime);

  // Throws when the cache cannot be set up (for example its directory cannot
  // be created); the settings are taken all the same.
  void DataBufferConfigChanged(const Config::Collection::DataBufferConfig& config);
  void DataStreamingConfigChanged(const Config::Collection::DataStreamingConfig& config);

  // Stops the send thread and destroys the producer without flushing it:
  // queued messages are neither sent nor cached.
  void Close();

  bool getKafkaConnectionState() const { return m_eventCallback.getKafkaConnectionState(); }
  std::uint64_t getKafkaMessageCount() const { return m_eventCallback.getMessageCount(); }
  std::uint64_t getMessageDeliveredCount() const { return m_deliveryReportCallback.getMessageDeliveredCount(); }
  std::uint64_t getMessageTimedOutCount() const { return m_deliveryReportCallback.getMessageTimedOutCount(); }

  // Messages in the send queue, whatever their state.
  std::size_t QueuedMessageCount() const;

 private:
  struct Connection;
  struct Callbacks;

  std::shared_ptr<Connection> CurrentConnection() const;
  // The connection the send thread works with now; forgets the produce calls
  // of a producer that has been replaced, since its reports will never come.
  std::shared_ptr<Connection> SendThreadConnection();
  void ReplaceConnection(std::shared_ptr<Connection> connection);
  void UseCacheDirectory(const std::string& candidate);

  void startSendBufferedThread();
  void sendBufferedMessages();
  void sendThreadLoop(std::unique_lock<std::mutex>& lock);
  bool waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds period);
  bool sendPass(Connection& connection);
  bool isStreamingAllowed() const;
  void processBufferedMessages(Connection& connection);
  void removeSentMessages();
  void discardBufferedMessages();
  void cacheBufferedMessages();
  void estimateMinutesBufferWillHold(std::uint64_t bytesWritten);
  bool addCachedMessagesToBufferedMessages();
  // One cache file read back: removed, then read through the descriptor
  // opened before, and its messages queued; nothing is queued unless the
  // file was removed, and a file held by a lease is left for a later pass.
  // True when it was removed.
  struct CacheFileToReplay;
  bool replayCacheFile(const CacheDirectory& directory, const CacheFileToReplay& file);
  void parseFileAddToBufferedMessages(int fd, const std::string& path, std::list<KafkaMessage>& messages);
  void pollKafkaEvents(Connection* connection);
  void logStatistics();

  std::unique_ptr<RdKafka::Conf> m_globalConfig;
  // Shared with the connection built from it: the send thread makes topic
  // handles with it while a later Connect builds the next one.
  std::shared_ptr<RdKafka::Conf> m_topicConfig;
  // The producer with its topic handles; replaced as a whole by Connect.
  std::shared_ptr<Connection> m_connection;
  mutable std::mutex m_connectionMutex;
  std::uint64_t m_producerGeneration = 0;

  KafkaEvent m_eventCallback;
  KafkaDeliveryReport m_deliveryReportCallback;
  std::unique_ptr<Callbacks> m_callbacks;

  std::string m_guid;
  Options m_options;

  Config::Collection::DataBufferConfig m_dataBufferConfig;
  Config::Collection::DataStreamingConfig m_dataStreamingConfig;
  mutable std::mutex m_settingsMutex;

  std::list<KafkaMessage> m_bufferedMessages;
  mutable std::mutex m_bufferedMessagesMutex;

  // Send thread only.
  Utils::HourlyGate m_cacheHour;
  Utils::HourlyGate m_unknownTopicHour;
  Utils::HourlyGate m_replayFailureHour;
  std::uint64_t m_messageTotalSize = 0;
  std::uint64_t m_count = 0;
  Utils::HourlyGate m_foreignCacheFileHour;
  // The cache files that replay could not remove, known by their device,
  // inode and name, each with the hour its failure was last said; forgotten
  // once gone.
  struct CacheFileIdentity {
    std::uint64_t device;
    std::uint64_t inode;
    std::string name;
    auto operator<=>(const CacheFileIdentity&) const = default;
  };
  std::map<CacheFileIdentity, Utils::HourlyGate> m_undeletableCacheFiles;
  std::uint64_t m_seenProducerGeneration = 0;

  SendThreadTiming m_timing;
  SendPassSeam m_beforeSendPass;
  std::thread m_sendBuffered;
  std::mutex m_threadMutex;
  std::condition_variable m_terminate;
  bool m_alive = false;  // under m_threadMutex
};

}  // namespace Common::Kafka
