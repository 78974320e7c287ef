#include "common/Kafka/KafkaClient.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <locale>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <librdkafka/rdkafkacpp.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/Kafka/CacheFile.h"
#include "common/Kafka/KafkaSendRules.h"
#include "common/Kafka/KafkaUserOptions.h"
#include "common/Kafka/MessageCache.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/Descriptor.h"
#include "common/utils/JsonText.h"
#include "common/utils/ThreadName.h"
#include "common/utils/ValidateWriteableDirectory.h"

namespace Common::Kafka {

namespace fs = std::filesystem;
using Logging::Log;

namespace {

static_assert(MAX_STATISTICS_INTERVAL_MS == (SEND_THREAD_TICK * SEND_PASS_EVERY_TICKS).count(),
              "the statistics bound is the send pass period");

constexpr const char* GUID_KEY = "guid";
constexpr const char* TIMESTAMP_KEY = "timestamp";

std::mutex& CachePathMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& CachePath() {
  static std::string path = DEFAULT_CACHE_PATH;
  return path;
}

void SetCachePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(CachePathMutex());
  CachePath() = path;
}

[[noreturn]] void ThrowUnknownTopic(const std::string& topic) {
  throw std::runtime_error("Cannot serialize object to kafka stream, unknown topic " + topic);
}

void SetOrThrow(RdKafka::Conf& conf, const std::string& name, const std::string& value, const std::string& prefix) {
  std::string errstr;
  if (conf.set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
    throw std::runtime_error(prefix + errstr);
  }
}

// "the path" with a double quote or an ampersand inside preceded by an
// ampersand.
std::string QuotedPath(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') {
      quoted += '&';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

std::string GetCachePath() {
  std::lock_guard<std::mutex> lock(CachePathMutex());
  return CachePath();
}

std::string FormatPTime(const boost::posix_time::ptime& time) {
  if (time.is_special()) {
    // Same text as the date-time library's facet gives for such values.
    static const std::locale locale(std::locale::classic(), new boost::posix_time::time_facet("%Y-%m-%d %H:%M:%S.%f"));
    std::ostringstream out;
    out.imbue(locale);
    out << time;
    std::string text = out.str();
    text.resize(text.size() >= 3 ? text.size() - 3 : 0);
    return text + " UTC";
  }
  const auto date = time.date();
  const auto timeOfDay = time.time_of_day();
  const long long milliseconds =
      timeOfDay.fractional_seconds() * 1000 / boost::posix_time::time_duration::ticks_per_second();
  char text[48];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03lld UTC", static_cast<int>(date.year()),
                static_cast<int>(date.month().as_number()), static_cast<int>(date.day()),
                static_cast<int>(timeOfDay.hours()), static_cast<int>(timeOfDay.minutes()),
                static_cast<int>(timeOfDay.seconds()), milliseconds);
  return text;
}

// A producer and its topic handles. Handles are only ever added while the
// connection lives, so a handle found once stays valid as long as the
// connection is held; they are destroyed before the producer.
struct KafkaClient::Connection {
  std::shared_ptr<RdKafka::Producer> producer;
  std::shared_ptr<RdKafka::Conf> topicConfig;                     // settings of its topic handles
  std::map<std::string, std::unique_ptr<RdKafka::Topic>> topics;  // under m_connectionMutex
  std::uint64_t generation = 0;                                   // which producer this is
  // Handles for queued messages whose topic is not registered: made by the
  // send thread when a pass needs one, dropped once no message of the topic
  // is queued. Send thread only.
  std::map<std::string, std::unique_ptr<RdKafka::Topic>> unregisteredTopics;

  ~Connection() {
    unregisteredTopics.clear();
    topics.clear();
  }
};

// librdkafka calls these; they hand over to the callback objects, which never
// throw.
struct KafkaClient::Callbacks : public RdKafka::EventCb, public RdKafka::DeliveryReportCb {
  Callbacks(KafkaEvent& events, KafkaDeliveryReport& reports) : m_events(events), m_reports(reports) {}
  void event_cb(RdKafka::Event& event) override { m_events.event_cb(event); }
  void dr_cb(RdKafka::Message& message) override { m_reports.dr_cb(message); }

  KafkaEvent& m_events;
  KafkaDeliveryReport& m_reports;
};

KafkaClient::KafkaClient(Options options, SendThreadTiming timing, SendPassSeam beforeSendPass)
    : m_connection(std::make_shared<Connection>()),
      m_callbacks(std::make_unique<Callbacks>(m_eventCallback, m_deliveryReportCallback)),
      m_options(std::move(options)),
      m_timing(timing),
      m_beforeSendPass(std::move(beforeSendPass)) {}

KafkaClient::~KafkaClient() {
  try {
    Close();
  } catch (...) {
  }
}

void KafkaClient::SetGUID(const std::string& guid) {
  m_guid = guid;
}

std::shared_ptr<KafkaClient::Connection> KafkaClient::CurrentConnection() const {
  std::lock_guard<std::mutex> lock(m_connectionMutex);
  return m_connection;
}

void KafkaClient::ReplaceConnection(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    m_connection.swap(connection);
  }
  // `connection` now holds the previous one; when this was its last holder
  // its producer is destroyed here, outside every lock.
}

void KafkaClient::Connect(const std::string& brokers) {
  std::string errstr;
  m_globalConfig.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  m_topicConfig.reset(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));

  // The registered topics are forgotten at once; the producer stays until a
  // new one exists.
  {
    auto keepProducer = std::make_shared<Connection>();
    auto current = CurrentConnection();
    keepProducer->producer = current->producer;
    keepProducer->topicConfig = current->topicConfig;
    keepProducer->generation = current->generation;
    ReplaceConnection(std::move(keepProducer));
  }

  RdKafka::Conf& global = *m_globalConfig;
  SetOrThrow(global, "metadata.broker.list", brokers, "Error adding broker list to kafka global configuration: ");
  if (global.set("event_cb", static_cast<RdKafka::EventCb*>(m_callbacks.get()), errstr) != RdKafka::Conf::CONF_OK) {
    throw std::runtime_error("Error registering event callback: " + errstr);
  }
  if (global.set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(m_callbacks.get()), errstr) !=
      RdKafka::Conf::CONF_OK) {
    throw std::runtime_error("Error registering delivery report callback: " + errstr);
  }

  std::string features;
  if (global.get("builtin.features", features) == RdKafka::Conf::CONF_OK) {
    Log::Get()(Logging::debug) << "Kafka built-in features: " << features;
  }

  SetOrThrow(global, STATISTICS_INTERVAL_OPTION, "20000", "Error registering statistics callback: ");
  SetOrThrow(global, "queue.buffering.max.ms", "2000", "Error registering queue.buffering.max.ms: ");
  SetOrThrow(global, "compression.codec", "snappy", "Error registering compression type: ");
  SetOrThrow(global, "message.send.max.retries", "0", "Error registering max retries: ");
  SetOrThrow(*m_topicConfig, "message.timeout.ms", "5000", "Error registering message time out: ");

  std::string cacheCandidate;
  for (const auto& [name, value] : m_options) {
    if (name == DARNU_DATA_BUFFER) {
      cacheCandidate = value;
      continue;
    }
    ApplyUserOption(global, name, value);
  }

  errstr.clear();
  std::shared_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(&global, errstr));
  auto connection = std::make_shared<Connection>();
  if (!producer) {
    ReplaceConnection(std::move(connection));
    throw std::runtime_error("Unable to create producer: " + errstr);
  }
  connection->producer = std::move(producer);
  connection->topicConfig = m_topicConfig;
  connection->generation = ++m_producerGeneration;
  ReplaceConnection(std::move(connection));

  if (!cacheCandidate.empty()) {
    UseCacheDirectory(cacheCandidate);
  }
  MessageCache::Get().Initialize(GetCachePath());

  bool running = false;
  {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    running = m_alive && m_sendBuffered.joinable();
  }
  if (!running) {
    startSendBufferedThread();
  }
}

void KafkaClient::UseCacheDirectory(const std::string& candidate) {
  const std::string directory = candidate + "/";
  // The rule decides before anything at the path is followed: a link of
  // another user there, even one that leads round or that the kernel would
  // refuse to follow, is that user's choice, refused like any other, and
  // never fails the connection.
  const auto refused = [&directory] {
    Log::Get()(Logging::warning) << "Could not use the data buffer directory " << directory
                                 << ". Reason: Permission denied. Using default directory.";
  };
  std::optional<CacheDirectory> opened;
  try {
    if (auto found = OpenOptionCacheDirectory(directory)) {
      opened.emplace(std::move(*found));
    }
  } catch (const DirectoryRefused&) {
    refused();
    return;
  } catch (const DirectoryNotOpened&) {
    // The path led to a directory, which the agent may not use: one it may
    // not read (an operator's chmod 700 of root's directory, an agent that
    // does not run as root) is one it may not write in either. That keeps
    // the current directory; only a path that cannot be followed to the
    // directory fails the connection.
    refused();
    return;
  } catch (const std::system_error& e) {
    // A path that cannot be followed through what the rule allows (a
    // directory of root that may not be searched, a loop of the agent's own
    // links) is the operator's to mend: it fails the connection, with the
    // text it has always failed with.
    throw fs::filesystem_error("status", fs::path(candidate), e.code());
  }
  if (!opened) {
    return;  // nothing at the path, or no directory: the current one stays
  }
  try {
    // The probe, a new uniquely named file that follows no link, is made in
    // the very directory checked.
    Utils::ValidateWriteableDirectory(opened->Fd(), directory);
    SetCachePath(directory);
  } catch (const fs::filesystem_error& e) {
    Log::Get()(Logging::warning) << "Could not use the data buffer directory. Using default directory. Reason: "
                                 << e.what();
  } catch (const std::exception&) {
    refused();
  }
}

void KafkaClient::RegisterTopic(const std::string& topic) {
  auto connection = CurrentConnection();
  {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    if (connection->topics.count(topic) != 0) {
      return;
    }
  }
  if (!connection->producer) {
    throw std::runtime_error("Unable to create topic " + topic + ": there is no Kafka producer");
  }
  std::string errstr;
  std::unique_ptr<RdKafka::Topic> handle(
      RdKafka::Topic::create(connection->producer.get(), topic, m_topicConfig.get(), errstr));
  if (!handle) {
    throw std::runtime_error("Unable to create topic " + topic + ": " + errstr);
  }
  std::lock_guard<std::mutex> lock(m_connectionMutex);
  connection->topics.emplace(topic, std::move(handle));
}

void KafkaClient::SerializeObjectToStream(const std::string& topic, Utils::not_null<const ISerializeable*> object) {
  auto connection = CurrentConnection();
  RdKafka::Topic* handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    const auto found = connection->topics.find(topic);
    if (found == connection->topics.end()) {
      ThrowUnknownTopic(topic);
    }
    handle = found->second.get();
  }
  // All texts are written before the first is produced, so that a failure
  // sends nothing rather than part of the object.
  std::vector<std::string> texts;
  try {
    nlohmann::json messages = nlohmann::json::array();
    object->Serialize(messages);
    for (auto& message : messages) {
      message[GUID_KEY] = m_guid;
      texts.push_back(Utils::DumpJson(message));
    }
  } catch (const std::exception& e) {
    throw SerializeError(e.what());
  }
  for (const auto& text : texts) {
    const RdKafka::ErrorCode err =
        connection->producer->produce(handle, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                                      const_cast<char*>(text.data()), text.size(), nullptr, nullptr);
    if (err != RdKafka::ERR_NO_ERROR) {
      Log::Get()(Logging::error) << "Error writing to topic " << handle->name() << ". " << RdKafka::err2str(err);
    }
  }
}

void KafkaClient::SerializeObjectToStream(const std::string& topic, Utils::not_null<const ISerializeable*> object,
                                          const boost::posix_time::ptime& observationTime) {
  {
    auto connection = CurrentConnection();
    std::lock_guard<std::mutex> lock(m_connectionMutex);
    if (connection->topics.count(topic) == 0) {
      ThrowUnknownTopic(topic);
    }
  }
  nlohmann::json messages = nlohmann::json::array();
  object->Serialize(messages);
  const std::string timestamp = FormatPTime(observationTime);

  // Written outside the queue mutex and appended in one step, so that collect
  // tasks hold the mutex only for the splice.
  std::list<KafkaMessage> written;
  auto append = [&] {
    std::lock_guard<std::mutex> lock(m_bufferedMessagesMutex);
    m_bufferedMessages.splice(m_bufferedMessages.end(), written);
  };
  try {
    // Each text is written into one reused buffer and then copied once at its
    // exact size, instead of growing a new string step by step.
    Utils::JsonTextWriter writer;
    for (auto& message : messages) {
      if (!message.contains(GUID_KEY)) {
        message[GUID_KEY] = m_guid;
      }
      message[TIMESTAMP_KEY] = timestamp;
      written.emplace_back(topic, writer.Write(message));
      // Freed while its memory is still warm rather than all at the end.
      message = nullptr;
    }
  } catch (...) {
    append();
    throw;
  }
  append();
}

void KafkaClient::DataBufferConfigChanged(const Config::Collection::DataBufferConfig& config) {
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_dataBufferConfig = config;
  }
  if (config.IsEnabled()) {
    MessageCache::Get().SetDiskSpaceSize(config.GetMaxBufferSizeMB());
  } else {
    MessageCache::Get().Reset();
  }
}

void KafkaClient::DataStreamingConfigChanged(const Config::Collection::DataStreamingConfig& config) {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_dataStreamingConfig = config;
}

void KafkaClient::Close() {
  {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    m_alive = false;
  }
  m_terminate.notify_all();
  if (m_sendBuffered.joinable()) {
    m_sendBuffered.join();
  }
  // Destroying the producer drops what librdkafka still holds without
  // waiting for it; no report can reach the queue afterwards, and the
  // callbacks are never called once the client is gone.
  ReplaceConnection(std::make_shared<Connection>());
}

std::size_t KafkaClient::QueuedMessageCount() const {
  std::lock_guard<std::mutex> lock(m_bufferedMessagesMutex);
  return m_bufferedMessages.size();
}

// ---------------------------------------------------------------------------
// Send thread

void KafkaClient::startSendBufferedThread() {
  std::lock_guard<std::mutex> lock(m_threadMutex);
  if (m_alive && m_sendBuffered.joinable()) {
    throw std::runtime_error("Attempt to start sending buffered data thread when it was already running");
  }
  if (m_sendBuffered.joinable()) {
    // A thread that has ended after Close; it returns at once.
    m_sendBuffered.join();
  }
  m_alive = true;
  m_sendBuffered = std::thread(&KafkaClient::sendBufferedMessages, this);
}

bool KafkaClient::waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds period) {
  m_terminate.wait_for(lock, period, [this] { return !m_alive; });
  return m_alive;
}

std::shared_ptr<KafkaClient::Connection> KafkaClient::SendThreadConnection() {
  auto connection = CurrentConnection();
  if (connection->generation != m_seenProducerGeneration) {
    // The producer that held the outstanding produce calls is no longer
    // polled, so their reports will never come: the messages concerned are
    // made ready again by the pending rule.
    std::lock_guard<std::mutex> lock(m_bufferedMessagesMutex);
    for (auto& message : m_bufferedMessages) {
      message.ForgetInFlight();
    }
    m_seenProducerGeneration = connection->generation;
  }
  return connection;
}

void KafkaClient::pollKafkaEvents(Connection* connection) {
  if (connection != nullptr && connection->producer) {
    connection->producer->poll(0);
  }
}

void KafkaClient::sendBufferedMessages() {
  Utils::NameThisThread("darnu-send");
  try {
    std::unique_lock<std::mutex> lock(m_threadMutex);
    sendThreadLoop(lock);
  } catch (const std::exception& e) {
    Log::Get()(Logging::error) << "The Kafka send thread ended unexpectedly. Reason: " << e.what();
  } catch (...) {
    Log::Get()(Logging::error) << "The Kafka send thread ended unexpectedly.";
  }
}

void KafkaClient::sendThreadLoop(std::unique_lock<std::mutex>& lock) {
  // Holding m_threadMutex except while waiting or polling: Close takes it to
  // clear m_alive, and the waits check m_alive, so its wake-up is never lost.
  auto pollUnlocked = [&](std::shared_ptr<Connection>& connection) {
    lock.unlock();
    pollKafkaEvents(connection.get());
    // The last holder of a replaced producer destroys it here, unlocked.
    connection.reset();
    lock.lock();
  };

  if (!waitFor(lock, m_timing.firstWait)) {
    return;
  }
  {
    auto connection = SendThreadConnection();
    pollUnlocked(connection);
  }
  const unsigned ticksPerPass = std::max(1u, m_timing.ticksPerSendPass);
  unsigned counter = ticksPerPass;
  std::uint64_t reportsAtCleanUp = m_deliveryReportCallback.getReportCount();
  for (;;) {
    if (!m_alive) {
      return;
    }
    auto connection = SendThreadConnection();
    bool replayed = false;
    const bool passed = --counter == 0;
    if (passed) {
      counter = ticksPerPass;
      try {
        if (m_beforeSendPass) {
          m_beforeSendPass();
        }
        replayed = sendPass(*connection);
      } catch (const std::exception& e) {
        Log::Get()(Logging::error) << "Kafka send pass failed. Reason: " << e.what();
      }
    }
    pollUnlocked(connection);
    // Only a pass or a delivery report turns a message SENT or lets go of
    // it; without either the walk over the queue would find nothing.
    const std::uint64_t reports = m_deliveryReportCallback.getReportCount();
    if (passed || reports != reportsAtCleanUp) {
      reportsAtCleanUp = reports;
      try {
        removeSentMessages();
      } catch (const std::exception& e) {
        Log::Get()(Logging::error) << "Kafka send queue clean-up failed. Reason: " << e.what();
      }
    }
    if (replayed) {
      if (!waitFor(lock, m_timing.replayWait)) {
        return;
      }
      counter = 1;
    } else {
      if (!waitFor(lock, m_timing.tick)) {
        return;
      }
      logStatistics();
    }
  }
}

void KafkaClient::logStatistics() {
  auto& log = Log::Get();
  log(Logging::debug) << "Kafka Connection state: " << (getKafkaConnectionState() ? 1 : 0);
  log(Logging::debug) << "Kafka Message Count: " << getKafkaMessageCount();
  log(Logging::debug) << "Kafka Delivered Count: " << m_deliveryReportCallback.takeMessageDeliveredCount();
  log(Logging::debug) << "Kafka TimedOut Count: " << m_deliveryReportCallback.takeMessageTimedOutCount();
}

bool KafkaClient::isStreamingAllowed() const {
  if (!getKafkaConnectionState()) {
    return false;
  }
  Config::Collection::DataStreamingConfig streaming;
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    streaming = m_dataStreamingConfig;
  }
  return StreamingWindowAllows(streaming);
}

bool KafkaClient::sendPass(Connection& connection) {
  if (isStreamingAllowed()) {
    bool replayed = false;
    try {
      replayed = addCachedMessagesToBufferedMessages();
    } catch (const std::exception& e) {
      // Whatever keeps the data buffer from being read back keeps doing so
      // at every pass: said once an hour, as a refused directory is.
      if (m_replayFailureHour.Pass()) {
        Log::Get()(Logging::error) << "Replaying the data buffer failed. Reason: " << e.what();
      }
    }
    processBufferedMessages(connection);
    return replayed;
  }
  bool bufferEnabled = false;
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    bufferEnabled = m_dataBufferConfig.IsEnabled();
  }
  if (bufferEnabled) {
    cacheBufferedMessages();
  } else {
    discardBufferedMessages();
  }
  return false;
}

void KafkaClient::processBufferedMessages(Connection& connection) {
  // What a pass knows of each topic it meets. Handles stay valid while the
  // connection is held.
  struct TopicRoute {
    RdKafka::Topic* handle = nullptr;
    bool registered = false;
    std::size_t queued = 0;   // messages of a topic that is not registered, still tried
    std::size_t dropped = 0;  // of those, tried for as many passes as they may be: dropped
  };
  std::map<std::string, TopicRoute> routes;
  std::vector<std::string> madeHandles;
  std::vector<std::string> failedHandles;
  auto routeOf = [&](const std::string& topic) -> TopicRoute& {
    const auto known = routes.find(topic);
    if (known != routes.end()) {
      return known->second;
    }
    TopicRoute& route = routes[topic];
    {
      std::lock_guard<std::mutex> lock(m_connectionMutex);
      const auto found = connection.topics.find(topic);
      if (found != connection.topics.end()) {
        route.handle = found->second.get();
        route.registered = true;
        return route;
      }
    }
    // A message queued or cached before the metric topic was renamed still
    // belongs to its own topic; it goes there, for as many passes as the
    // limit allows.
    const auto made = connection.unregisteredTopics.find(topic);
    if (made != connection.unregisteredTopics.end()) {
      route.handle = made->second.get();
    } else if (connection.producer) {
      std::string errstr;
      std::unique_ptr<RdKafka::Topic> handle(
          RdKafka::Topic::create(connection.producer.get(), topic, connection.topicConfig.get(), errstr));
      if (handle) {
        route.handle = handle.get();
        connection.unregisteredTopics.emplace(topic, std::move(handle));
        madeHandles.push_back(topic);
      } else {
        failedHandles.push_back(Utils::QuoteOutsideText(topic) + ": " + errstr);
      }
    }
    return route;
  };

  std::set<std::string> unknownTopics;
  // Logged once the queue is free again: collect tasks need not wait for it.
  std::vector<std::string> refused;
  {
    std::lock_guard<std::mutex> lock(m_bufferedMessagesMutex);
    for (auto& message : m_bufferedMessages) {
      if (message.getState() == KafkaMessageState::SENT) {
        continue;
      }
      TopicRoute& route = routeOf(message.getTopicName());
      if (!route.registered) {
        if (!message.countTriedPass()) {
          // Said once for the topic below. A produce call still under way
          // keeps the message until its report.
          ++route.dropped;
          message.setState(KafkaMessageState::SENT);
          continue;
        }
        ++route.queued;
      }
      switch (message.getState()) {
        case KafkaMessageState::READY: {
          RdKafka::Topic* handle = route.handle;
          if (handle == nullptr) {
            // No producer (or no handle to be had) yet; the message waits
            // for a pass that has one.
            unknownTopics.insert(message.getTopicName());
            break;
          }
          message.setState(KafkaMessageState::PENDING);
          // produce() only hands the message over; it never calls back.
          const RdKafka::ErrorCode err = connection.producer->produce(
              handle, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
              const_cast<char*>(message.getMessage().data()), message.getMessage().size(), nullptr, &message);
          if (IsRefusedForGood(err)) {
            // The next pass would be refused alike; kept, it would stay
            // queued for ever and every cycle would add another.
            std::string group = GroupNameOf(message.getMessage());
            refused.push_back(RefusedForGoodLine(RdKafka::err2str(err), message.getTopicName(),
                                                 group.empty() ? UNKNOWN_GROUP_TEXT : group,
                                                 message.getMessage().size()));
            message.setState(KafkaMessageState::SENT);
          } else if (err != RdKafka::ERR_NO_ERROR) {
            Log::Get()(Logging::debug) << "Message set to ready. produce error: " << RdKafka::err2str(err);
            message.setState(KafkaMessageState::READY);
          } else {
            message.ProduceStarted();
          }
          break;
        }
        case KafkaMessageState::PENDING:
          message.stillPending();
          break;
        case KafkaMessageState::SENT:
          break;
      }
    }
  }
  // The handle of a topic none of whose messages is queued any more goes.
  for (auto it = connection.unregisteredTopics.begin(); it != connection.unregisteredTopics.end();) {
    const auto route = routes.find(it->first);
    const bool gone = route == routes.end() || route->second.registered || route->second.queued == 0;
    it = gone ? connection.unregisteredTopics.erase(it) : std::next(it);
  }

  for (const auto& line : refused) {
    Log::Get()(Logging::error) << line;
  }
  for (const auto& topic : madeHandles) {
    Log::Get()(Logging::info) << "Queued messages of topic " << Utils::QuoteOutsideText(topic)
                              << ", which is not registered, are sent to that topic.";
  }
  for (const auto& failure : failedHandles) {
    Log::Get()(Logging::error) << "Unable to create topic " << failure;
  }
  for (const auto& [topic, route] : routes) {
    if (route.dropped > 0) {
      Log::Get()(Logging::error) << "Dropped " << route.dropped << " queued messages of topic "
                                 << Utils::QuoteOutsideText(topic)
                                 << ", which is not registered: they were not delivered within an hour.";
    }
  }
  if (!unknownTopics.empty() && m_unknownTopicHour.Pass()) {
    for (const auto& topic : unknownTopics) {
      Log::Get()(Logging::warning) << "Cannot serialize object to kafka stream, unknown topic " << topic
                                   << ". The messages stay queued for the next send pass.";
    }
  }
}

void KafkaClient::removeSentMessages() {
  std::lock_guard<std::mutex> lock(m_bufferedMessagesMutex);
  // A message librdkafka still holds stays until its report has come.
  m_bufferedMessages.remove_if([](const KafkaMessage& message) {
    return message.getState() == KafkaMessageState::SENT && !message.IsInFlight();
  });
}

void KafkaClient::discardBufferedMessages() {
  std::lock_guard<std::mutex> lock(m_bufferedMessagesMutex);
  for (auto it = m_bufferedMessages.begin(); it != m_bufferedMessages.end();) {
    if (it->getState() == KafkaMessageState::PENDING) {
      ++it;
    } else if (it->IsInFlight()) {
      // Dropped, but librdkafka still holds its address: removed by the
      // clean-up once the report has come.
      it->setState(KafkaMessageState::SENT);
      ++it;
    } else {
      it = m_bufferedMessages.erase(it);
    }
  }
}

void KafkaClient::cacheBufferedMessages() {
  // Messages are removed only by this thread, so those taken here stay put
  // while the file is written outside the queue mutex: collect tasks need not
  // wait for the disk.
  std::vector<const KafkaMessage*> cached;
  {
    std::lock_guard<std::mutex> lock(m_bufferedMessagesMutex);
    for (auto& message : m_bufferedMessages) {
      if (message.getState() == KafkaMessageState::READY) {
        message.setState(KafkaMessageState::SENT);
        cached.push_back(&message);
      }
    }
  }
  try {
    // The cache checks what is at its path and writes only into a directory
    // it checked; a refused directory, or one without space, loses the pass.
    std::string text = FormatCacheFile(cached);
    const std::uint64_t bytes = text.size();
    MessageCache::Get().AddMessage(std::move(text));
    estimateMinutesBufferWillHold(bytes);
  } catch (const std::exception& e) {
    if (m_cacheHour.Pass()) {
      Log::Get()(Logging::error) << "Add message to cache failed. Reason: " << e.what();
    }
  }
}

void KafkaClient::estimateMinutesBufferWillHold(std::uint64_t bytesWritten) {
  Config::Collection::DataBufferConfig buffer;
  Config::Collection::DataStreamingConfig streaming;
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    buffer = m_dataBufferConfig;
    streaming = m_dataStreamingConfig;
  }
  if (!buffer.IsEnabled()) {
    return;
  }
  m_messageTotalSize += bytesWritten;
  ++m_count;
  if (m_count < CACHE_WRITES_PER_SIZE_ESTIMATE) {
    return;
  }
  const double average = static_cast<double>(m_messageTotalSize) / static_cast<double>(m_count);
  if (const auto warning = DataBufferSizeWarning(average, buffer.GetMaxBufferSizeMB(), streaming)) {
    Log::Get()(Logging::warning) << *warning;
  }
  m_messageTotalSize = 0;
  m_count = 0;
}

struct KafkaClient::CacheFileToReplay {
  CacheFileName parsed;
  std::string path;
  CacheFileIdentity identity;
};

bool KafkaClient::addCachedMessagesToBufferedMessages() {
  // Listed, read and deleted through the directory that was checked, so that
  // nothing put at its path since is sent or deleted.
  std::optional<CacheDirectory> opened;
  std::vector<std::string> names;
  try {
    opened.emplace(MessageCache::Get().OpenForReplay());
    names = opened->Names();
  } catch (const DirectoryRefused& e) {
    // Files put in whatever took the place of the data buffer directory are
    // not the cache's: neither sent nor deleted.
    if (m_replayFailureHour.Pass()) {
      Log::Get()(Logging::error) << "Replaying the data buffer failed. Reason: " << e.what();
    }
    return false;
  } catch (const std::system_error& e) {
    Log::Get()(Logging::debug) << "Cached message check failed: " << e.code().message();
    return false;
  }
  const CacheDirectory& directory = *opened;
  std::vector<CacheFileToReplay> files;
  std::set<CacheFileIdentity> present;
  for (std::string& name : names) {
    std::string path = directory.Path() + name;
    struct stat info {};
    // Links and anything but a plain file are never read or deleted.
    const bool regular =
        ::fstatat(directory.Fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
    const auto parsed = ParseCacheFileName(name);
    if (!parsed) {
      // Cache files are written on this thread only, so one still under its
      // unfinished name was cut by a run that ended while writing it.
      if (regular && IsUnfinishedCacheFileName(name)) {
        RemoveUnfinishedCacheFile(directory.Fd(), name, path);
      }
      continue;  // not the cache's file: left alone
    }
    if (!regular) {
      continue;
    }
    if (!IsCacheWrittenFile(info)) {
      // Not written by the agent, whatever its name says: neither sent nor
      // deleted.
      if (m_foreignCacheFileHour.Pass()) {
        Log::Get()(Logging::warning) << "The cache file " << path << " is not read back: it belongs to another user.";
      }
      continue;
    }
    // Known as files, not by name alone: a copy of the directory that an
    // operator put in place holds other files, whatever their names.
    CacheFileIdentity identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                               std::move(name)};
    present.insert(identity);
    files.push_back({*parsed, std::move(path), std::move(identity)});
  }
  // Forget files that have gone meanwhile.
  for (auto stale = m_undeletableCacheFiles.begin(); stale != m_undeletableCacheFiles.end();) {
    stale = present.count(stale->first) == 0 ? m_undeletableCacheFiles.erase(stale) : std::next(stale);
  }
  // Oldest first: by the time in the name, then by the file counter as a
  // number (so that file 10 comes after file 9).
  std::sort(files.begin(), files.end(), [](const CacheFileToReplay& a, const CacheFileToReplay& b) {
    return ReplaysBefore(a.parsed, a.identity.name, b.parsed, b.identity.name);
  });
  // A pass removes and reads at most a batch of files, so that what it holds
  // in memory, and what a stop right after it loses, stays bounded. A file
  // that stays (its removal failed, or it is held by a lease) is no part of
  // the batch: files that stay so never hold back newer ones, and each is
  // tried again at every pass, since the failure may have passed (a
  // read-only remount mended, a bind mount gone, a permission fixed). A
  // pass that removed nothing is no replay: while files stay put, passes keep
  // their usual pace rather than follow each other at the replay wait.
  std::size_t removed = 0;
  for (const auto& file : files) {
    if (removed == CACHE_FILES_PER_REPLAY) {
      break;
    }
    if (replayCacheFile(directory, file)) {
      ++removed;
    }
  }
  return removed > 0;
}

bool KafkaClient::replayCacheFile(const CacheDirectory& directory, const CacheFileToReplay& file) {
  const std::string& name = file.identity.name;
  int failure = 0;
  const Utils::Descriptor fd = OpenCacheFile(directory.Fd(), name, failure);
  if (failure == ELOOP) {
    return false;  // became a link since it was listed: not ours to delete
  }
  if (failure == EWOULDBLOCK || failure == EAGAIN) {
    // Held by a lease (a file server's oplock) or a mandatory lock: the
    // open has asked the holder to let go, so it stays for a later pass,
    // where it is read and sent as any other.
    return false;
  }
  // Removed before it is read, through the descriptor opened first: a file
  // whose removal fails is not read at all, so that a pass that tries a
  // whole directory of such files again costs only the attempts. Its
  // messages are queued only once the file is gone, so none is queued twice.
  if (::unlinkat(directory.Fd(), name.c_str(), 0) != 0) {
    const int removal = errno;
    if (removal == ENOENT) {
      // Taken away meanwhile by someone else: nothing to send, nothing to
      // try again.
      Log::Get()(Logging::error) << "Removing the file " << QuotedPath(file.path)
                                 << " failed. Reason: the file has disappeared";
      m_undeletableCacheFiles.erase(file.identity);
      return false;
    }
    // It stays on disk, and its messages are sent once it can be removed.
    if (m_undeletableCacheFiles[file.identity].Pass()) {
      Log::Get()(Logging::error) << "Removing the file " << QuotedPath(file.path)
                                 << " failed. Reason: " << std::strerror(removal);
    }
    return false;
  }
  m_undeletableCacheFiles.erase(file.identity);
  // Unreadable and malformed files are removed like any other: their
  // messages are lost, with a line that says why.
  if (!fd.Valid()) {
    Log::Get()(Logging::error) << "Unable to open file: " << file.path << " Reason: " << std::strerror(failure);
    return true;
  }
  std::list<KafkaMessage> messages;
  parseFileAddToBufferedMessages(fd.Get(), file.path, messages);
  std::lock_guard<std::mutex> lock(m_bufferedMessagesMutex);
  m_bufferedMessages.splice(m_bufferedMessages.end(), messages);
  return true;
}

void KafkaClient::parseFileAddToBufferedMessages(int fd, const std::string& path, std::list<KafkaMessage>& messages) {
  std::string content;
  if (const int failure = ReadOpenCacheFile(fd, content); failure != 0) {
    Log::Get()(Logging::error) << "Unable to open file: " << path << " Reason: " << std::strerror(failure);
    return;
  }
  try {
    const std::size_t skipped = ParseCacheFile(content, messages);
    for (std::size_t i = 0; i < skipped; ++i) {
      Log::Get()(Logging::error) << "Cannot add the message to list. There is no message topic or body.";
    }
  } catch (const std::exception& e) {
    Log::Get()(Logging::error) << "Unable to parse file: " << path << " Reason: " << e.what();
  }
}

}  // namespace Common::Kafka
