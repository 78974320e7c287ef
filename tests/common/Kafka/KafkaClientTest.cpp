// The Kafka client against the Kafka-protocol test broker: heartbeats,
// queued metric messages, the send passes with their disk cache, replay and
// retry rules, and the client's handling of its options and cache directory.
// Messages are read back with a real librdkafka consumer.

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/Config/Collection/DataBufferConfig.h"
#include "common/Config/Collection/DataStreamingConfig.h"
#include "common/ISerializeable.h"
#include "common/Kafka/KafkaClient.h"
#include "common/Kafka/KafkaSendRules.h"
#include "common/Kafka/MessageCache.h"
#include "common/utils/Clock.h"
#include "common/utils/WholeFile.h"
#include "peers/Peers.h"
#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/RunAsNobody.h"
#include "support/SmallTmpfs.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "system/linux/HeartBeat.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Common::Config::Collection::DataBufferConfig;
using Common::Config::Collection::DataStreamingConfig;
using Common::Config::Collection::DataStreamingType;
using Common::Kafka::KafkaClient;
using Common::Kafka::SendThreadTiming;
using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::warning;
using nlohmann::json;
using TestPeers::KafkaTestBroker;

constexpr const char* GUID = "5f0c6a8e-2b9d-4c1e-9a7f-3d2e1b0c4a55";
const boost::posix_time::ptime OBSERVED(boost::gregorian::date(2024, 3, 5),
                                        boost::posix_time::hours(14) + boost::posix_time::minutes(7));
constexpr const char* OBSERVED_TEXT = "2024-03-05 14:07:00.000 UTC";

// The records of one group cycle.
class Records : public Common::ISerializeable {
 public:
  explicit Records(std::vector<json> records) : m_records(std::move(records)) {}
  void Serialize(json& messages) const override {
    for (const auto& record : m_records) {
      messages.push_back(record);
    }
  }

 private:
  std::vector<json> m_records;
};

// A metric record numbered n, and the text the client queues for it.
json Record(int n) {
  return json{{"groupName", "CPU"}, {"n", n}};
}
std::string Produced(int n) {
  return json{{"groupName", "CPU"}, {"guid", GUID}, {"n", n}, {"timestamp", OBSERVED_TEXT}}.dump();
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return TestSupport::WaitFor(done, timeout, 5ms);
}

struct Consumed {
  std::string payload;
  int64_t createdMs = 0;  // producer's create time
};

// Reads partition 0 of the topic from the start until what has come holds
// `enough` or `timeout` has passed, then goes on reading for `quiet` so that
// an unexpected extra copy shows.
std::vector<Consumed> ConsumeUntil(const std::string& bootstrap, const std::string& topic,
                                   const std::function<bool(const std::vector<Consumed>&)>& enough,
                                   std::chrono::milliseconds timeout, std::chrono::milliseconds quiet) {
  std::string errstr;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", bootstrap},  {"group.id", "darnu-kafka-client-test"}, {"enable.auto.commit", "false"},
      {"auto.offset.reset", "earliest"}, {"reconnect.backoff.ms", "50"},          {"fetch.wait.max.ms", "50"},
  };
  for (const auto& [name, value] : settings) {
    EXPECT_EQ(conf->set(name, value, errstr), RdKafka::Conf::CONF_OK) << name << ": " << errstr;
  }
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), errstr));
  if (!consumer) {
    ADD_FAILURE() << "cannot create a consumer: " << errstr;
    return {};
  }
  std::vector<RdKafka::TopicPartition*> partitions = {
      RdKafka::TopicPartition::create(topic, 0, RdKafka::Topic::OFFSET_BEGINNING)};
  EXPECT_EQ(consumer->assign(partitions), RdKafka::ERR_NO_ERROR);
  RdKafka::TopicPartition::destroy(partitions);

  std::vector<Consumed> records;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool quietPhase = false;
  for (;;) {
    if (!quietPhase && enough(records)) {
      quietPhase = true;
      deadline = std::chrono::steady_clock::now() + quiet;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    // Released at once: the consumer's destructor waits for every message
    // it handed out.
    std::unique_ptr<RdKafka::Message> message(consumer->consume(50));
    if (!message || message->err() != RdKafka::ERR_NO_ERROR) {
      continue;
    }
    Consumed record;
    record.payload.assign(static_cast<const char*>(message->payload()), message->len());
    record.createdMs = message->timestamp().timestamp;
    records.push_back(std::move(record));
  }
  consumer->close();
  return records;
}

// Until `count` records have come.
std::vector<Consumed> Consume(const std::string& bootstrap, const std::string& topic, size_t count,
                              std::chrono::milliseconds timeout = 15s, std::chrono::milliseconds quiet = 1s) {
  return ConsumeUntil(
      bootstrap, topic, [count](const std::vector<Consumed>& records) { return records.size() >= count; }, timeout,
      quiet);
}

// Until `count` different payloads have come, however many copies of each.
std::vector<Consumed> ConsumeDistinct(const std::string& bootstrap, const std::string& topic, size_t count,
                                      std::chrono::milliseconds timeout = 15s, std::chrono::milliseconds quiet = 1s) {
  return ConsumeUntil(
      bootstrap, topic,
      [count](const std::vector<Consumed>& records) {
        std::set<std::string> payloads;
        for (const auto& record : records) {
          payloads.insert(record.payload);
        }
        return payloads.size() >= count;
      },
      timeout, quiet);
}

// The payloads in the order of their first copies. A message whose delivery
// report has not come by the second send pass after its produce call is
// produced again at the third, on purpose; on a busy machine a report can
// come that late, so a later copy is no fault as long as it was produced at
// least three passes after the one before it. A copy sooner than that is
// reported as a failure. `shortestPass` is the shortest time between two
// passes of the client under test.
std::vector<std::string> FirstCopies(const std::vector<Consumed>& records, std::chrono::milliseconds shortestPass) {
  std::vector<std::string> first;
  std::map<std::string, int64_t> lastCreatedMs;
  for (const auto& record : records) {
    const auto seen = lastCreatedMs.find(record.payload);
    if (seen == lastCreatedMs.end()) {
      first.push_back(record.payload);
      lastCreatedMs.emplace(record.payload, record.createdMs);
      continue;
    }
    // Create times are whole milliseconds.
    EXPECT_GE(record.createdMs - seen->second, 3 * shortestPass.count() - 1)
        << "a copy produced sooner than the third pass after the one before: " << record.payload;
    seen->second = record.createdMs;
  }
  return first;
}

std::vector<std::string> Payloads(const std::vector<Consumed>& records) {
  std::vector<std::string> payloads;
  for (const auto& record : records) {
    payloads.push_back(record.payload);
  }
  return payloads;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Statistics every 100 ms instead of 20 s, a short linger and quick
// reconnects, so that a test sees the connection state within a tick; the
// cache goes to the test's own directory.
KafkaClient::Options TestOptions(const fs::path& cache, const std::string& linger = "10") {
  return {{"statistics.interval.ms", "100"},
          {"queue.buffering.max.ms", linger},
          {"reconnect.backoff.ms", "50"},
          {"reconnect.backoff.max.ms", "200"},
          {Common::Kafka::DARNU_DATA_BUFFER, cache.string()}};
}

std::vector<fs::path> CacheFiles(const fs::path& directory) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (const auto name = Common::Kafka::ParseCacheFileName(entry.path().filename().string())) {
      found.emplace_back(name->counter, entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  for (auto& [counter, path] : found) {
    files.push_back(path);
  }
  return files;
}

std::string CacheFileText(const std::vector<std::pair<std::string, std::string>>& messages) {
  json document;
  for (const auto& [topic, text] : messages) {
    document.push_back({{"topicName", topic}, {"streamData", text}});
  }
  return document.dump(2) + "\n";
}

DataStreamingConfig Continuous() {
  return DataStreamingConfig(DataStreamingType::CONTINUOUS, "Continuous", 0, 0);
}

// Runs a client without a broker, so that sending is never allowed, with the
// data buffer on in `cache` and its passes 20 ms apart, until `passes` passes
// have begun since the buffer was on; `beforePass` runs on the send thread as
// each of them begins, with its number (from 1); `beforeBuffer` runs once the
// client is connected, before the buffer is set up. Returns the messages
// still queued once the client is closed.
std::size_t RunPassesWithoutBroker(const fs::path& cache, std::size_t passes,
                                   const std::function<void(std::size_t pass, KafkaClient& client)>& beforePass,
                                   const std::function<void()>& beforeBuffer = {}) {
  std::mutex mutex;
  bool enabled = false;
  std::size_t begun = 0;
  KafkaClient* running = nullptr;
  KafkaClient client(TestOptions(cache), {100ms, 20ms, 1, 20ms}, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (enabled) {
      beforePass(++begun, *running);
    }
  });
  running = &client;
  client.SetGUID(GUID);
  client.Connect("127.0.0.1:1");
  client.RegisterTopic("metrics");
  if (beforeBuffer) {
    beforeBuffer();
  }
  EXPECT_NO_THROW(client.DataBufferConfigChanged(DataBufferConfig(1, true)));
  {
    std::lock_guard<std::mutex> lock(mutex);
    enabled = true;
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return begun >= passes;
      },
      10s));
  client.Close();
  return client.QueuedMessageCount();
}

class KafkaClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Common::MessageCache::Get().Reset();
    Common::MessageCache::Get().SetDirectoryCheckedSeam({});
    Common::Utils::SetDirectoryFlush(nullptr);
  }

  // Connects a client with the given timing and registers the topic.
  std::unique_ptr<KafkaClient> Start(const KafkaTestBroker& broker, SendThreadTiming timing,
                                     KafkaClient::Options options) {
    auto client = std::make_unique<KafkaClient>(std::move(options), timing);
    client->SetGUID(GUID);
    client->Connect(broker.Bootstrap());
    client->RegisterTopic("metrics");
    return client;
  }

  TestSupport::TempDir m_dir;
  fs::path m_cache = m_dir.path() / "cache";
};

TEST_F(KafkaClientTest, HeartbeatGoesOutAtOnceWithTheClientsGuid) {
  KafkaTestBroker broker(1, {{"heartbeat", 1}});
  fs::create_directories(m_cache);
  // The agent's own timings: the first send pass would come after 100 s.
  KafkaClient client(TestOptions(m_cache), SendThreadTiming{});
  client.SetGUID(GUID);
  client.Connect(broker.Bootstrap());
  client.RegisterTopic("heartbeat");
  client.RegisterTopic("heartbeat");  // a second registration keeps the first handle

  const Records heartbeat(std::vector<json>{json{{"state", "normal"}, {"guid", "stale-guid"}, {"version", "2.24.1"}}});
  EXPECT_THROW(
      {
        try {
          client.SerializeObjectToStream("Heartbeat", &heartbeat);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Cannot serialize object to kafka stream, unknown topic Heartbeat");
          throw;
        }
      },
      std::runtime_error);
  const auto started = std::chrono::steady_clock::now();
  client.SerializeObjectToStream("heartbeat", &heartbeat);
  EXPECT_EQ(client.QueuedMessageCount(), 0u) << "heartbeats bypass the send queue";

  const auto records = Consume(broker.Bootstrap(), "heartbeat", 1, 30s);
  ASSERT_EQ(records.size(), 1u) << "exactly one heartbeat, and not the one for the unknown topic";
  // The first send pass would come 100 s after the connection; a busy
  // machine may take seconds to connect and read the record back.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s) << "not held for a send pass";
  EXPECT_EQ(records[0].payload, json({{"guid", GUID}, {"state", "normal"}, {"version", "2.24.1"}}).dump())
      << "the client's GUID replaces the record's";
  client.Close();
}

TEST_F(KafkaClientTest, HeartbeatWithBytesThatAreNotUtf8GoesOutWithReplacements) {
  KafkaTestBroker broker(1, {{"heartbeat", 1}});
  fs::create_directories(m_cache);
  KafkaClient client(TestOptions(m_cache), SendThreadTiming{});
  client.SetGUID(GUID);
  client.Connect(broker.Bootstrap());
  client.RegisterTopic("heartbeat");

  // An object that cannot be serialized at all is refused as a whole, with
  // its own kind of error, so that the driver can skip that heartbeat.
  class Unwritable : public Common::ISerializeable {
   public:
    void Serialize(json& messages) const override {
      messages.push_back(json{{"state", "normal"}});
      throw std::runtime_error("cannot write");
    }
  } unwritable;
  EXPECT_THROW(client.SerializeObjectToStream("heartbeat", &unwritable), Common::Kafka::SerializeError);

  const Records heartbeat(
      std::vector<json>{json{{"errors", json::array({std::string("Error parsing JSON. JSON: {}\xff")})}}});
  EXPECT_NO_THROW(client.SerializeObjectToStream("heartbeat", &heartbeat));
  const auto records = Consume(broker.Bootstrap(), "heartbeat", 1, 15s);
  ASSERT_EQ(records.size(), 1u) << "only the writable heartbeat was produced";
  EXPECT_EQ(json::parse(records[0].payload)["errors"][0], "Error parsing JSON. JSON: {}\xEF\xBF\xBD");
  client.Close();
}

TEST_F(KafkaClientTest, QueuedMetricMessageGoesOutAtTheFirstSendPass) {
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  const int64_t connectedMs = NowMs();
  // First poll at 600 ms, first send pass two ticks later, at 1000 ms.
  auto client = Start(broker, {600ms, 200ms, 3, 400ms}, TestOptions(m_cache));

  const Records cycle(
      std::vector<json>{Record(1), json{{"groupName", "Plugin"}, {"guid", "plugin-guid"}, {"timestamp", "old"}}});
  client->SerializeObjectToStream("metrics", &cycle, OBSERVED);
  EXPECT_EQ(client->QueuedMessageCount(), 2u);

  const auto records = Consume(broker.Bootstrap(), "metrics", 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].payload, Produced(1));
  EXPECT_EQ(records[1].payload,
            json({{"groupName", "Plugin"}, {"guid", "plugin-guid"}, {"timestamp", OBSERVED_TEXT}}).dump())
      << "a record with its own GUID keeps it; the timestamp is always set";
  for (const auto& record : records) {
    EXPECT_GE(record.createdMs, connectedMs + 950) << "produced by the send pass, not before";
  }
  EXPECT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 0; }, 5s)) << "delivered messages leave the queue";
  client->Close();
}

TEST_F(KafkaClientTest, RefusesUnknownTopicsAndKeepsTheRecordsBeforeABadOne) {
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  auto client = Start(broker, SendThreadTiming{}, TestOptions(m_cache));

  const Records cycle(std::vector<json>{Record(1), Record(2)});
  try {
    client->SerializeObjectToStream("other", &cycle, OBSERVED);
    ADD_FAILURE() << "an unregistered topic must be refused";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot serialize object to kafka stream, unknown topic other");
  }
  EXPECT_EQ(client->QueuedMessageCount(), 0u);

  // The third record holds text that is not UTF-8 (a process name, say): it
  // is written with U+FFFD in place of the bad byte, and nothing is lost.
  const Records broken(std::vector<json>{Record(1), Record(2), json{{"groupName", std::string("bad\xff")}}, Record(4)});
  EXPECT_NO_THROW(client->SerializeObjectToStream("metrics", &broken, OBSERVED));
  EXPECT_EQ(client->QueuedMessageCount(), 4u);

  // After a reconnection the topics must be registered again.
  client->Connect(broker.Bootstrap());
  EXPECT_THROW(client->SerializeObjectToStream("metrics", &cycle, OBSERVED), std::runtime_error);
  EXPECT_EQ(client->QueuedMessageCount(), 4u);
  client->Close();
}

TEST_F(KafkaClientTest, OutageFillsTheCacheAndRecoveryReplaysItOldestFirst) {
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  // A send pass every 150 ms; 3 s between replay rounds, so that the test
  // sees the first round done long before the second begins.
  auto client = Start(broker, {200ms, 50ms, 3, 3s}, TestOptions(m_cache));
  client->DataBufferConfigChanged(DataBufferConfig(100, true));
  client->DataStreamingConfigChanged(Continuous());
  ASSERT_TRUE(WaitUntil([&] { return client->getKafkaConnectionState(); }, 10s));

  std::vector<std::string> handed;
  int next = 0;
  auto queue = [&](int count) {
    std::vector<json> records;
    for (int i = 0; i < count; ++i, ++next) {
      records.push_back(Record(next));
      handed.push_back(Produced(next));
    }
    const Records cycle(records);
    client->SerializeObjectToStream("metrics", &cycle, OBSERVED);
  };
  auto queueEmpty = [&] { return client->QueuedMessageCount() == 0; };

  queue(3);
  ASSERT_TRUE(WaitUntil(queueEmpty, 10s)) << "delivered before the outage";

  broker.Down(1);
  ASSERT_TRUE(WaitUntil([&] { return !client->getKafkaConnectionState(); }, 10s))
      << "statistics and events mark the connection down";

  // The next pass writes the ready messages as one cache file.
  const int firstCached = next;
  queue(4);
  ASSERT_TRUE(WaitUntil(queueEmpty, 5s));
  std::vector<std::pair<std::string, std::string>> batch;
  for (int n = firstCached; n < next; ++n) {
    batch.emplace_back("metrics", Produced(n));
  }
  const std::string expectedFile = CacheFileText(batch);
  int holding = 0;
  for (const auto& file : CacheFiles(m_cache)) {
    const std::string text = TestSupport::ReadFile(file);
    if (text == expectedFile) {
      ++holding;
    } else {
      EXPECT_EQ(text, "null\n") << "a pass with nothing ready writes null: " << file;
    }
  }
  EXPECT_EQ(holding, 1) << "the batch went into exactly one file";

  for (int round = 0; round < 4; ++round) {
    queue(2);
    ASSERT_TRUE(WaitUntil(queueEmpty, 5s));
  }
  // More than one replay round's worth of files.
  ASSERT_TRUE(WaitUntil([&] { return CacheFiles(m_cache).size() >= 23; }, 15s));

  broker.Up(1);
  // Follow the files: the first round replays the 20 oldest, the next round
  // (3 s later) the rest. Every file shows up in some listing, since no
  // file is written once sending is allowed again and the newest ones are
  // the last to go.
  std::set<fs::path> seen;
  std::vector<fs::path> afterFirstRound;
  bool firstRoundDone = false;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto files = CacheFiles(m_cache);
        const bool shrank = std::any_of(seen.begin(), seen.end(), [&](const fs::path& p) { return !fs::exists(p); });
        seen.insert(files.begin(), files.end());
        if (!firstRoundDone && shrank) {
          // The round is under way and nothing is written any more: wait
          // until its 20 files are gone. A round that took fewer would not
          // get there before the next round, 3 s away; one that took more
          // shows below.
          EXPECT_TRUE(WaitUntil(
              [&] {
                const auto left = CacheFiles(m_cache);
                seen.insert(left.begin(), left.end());
                return left.size() + 20 <= seen.size();
              },
              2s))
              << "the first round replayed fewer than 20 files";
          afterFirstRound = CacheFiles(m_cache);
          seen.insert(afterFirstRound.begin(), afterFirstRound.end());
          firstRoundDone = true;
        }
        return firstRoundDone && files.empty();
      },
      30s));
  EXPECT_GT(seen.size(), 20u);
  EXPECT_EQ(afterFirstRound.size(), seen.size() - 20) << "exactly 20 files in the first round";
  for (const auto& left : afterFirstRound) {
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [&](const fs::path& p) {
                              return Common::Kafka::ParseCacheFileName(p.filename().string())->counter >
                                     Common::Kafka::ParseCacheFileName(left.filename().string())->counter;
                            }),
              std::count_if(afterFirstRound.begin(), afterFirstRound.end(),
                            [&](const fs::path& p) {
                              return Common::Kafka::ParseCacheFileName(p.filename().string())->counter >
                                     Common::Kafka::ParseCacheFileName(left.filename().string())->counter;
                            }))
        << "the oldest went first; " << left << " stayed behind an older file";
  }
  EXPECT_TRUE(CacheFiles(m_cache).empty());
  ASSERT_TRUE(WaitUntil(queueEmpty, 10s));

  const auto records = ConsumeDistinct(broker.Bootstrap(), "metrics", handed.size());
  EXPECT_EQ(FirstCopies(records, 150ms), handed) << "every message, cached ones oldest first";
  client->Close();
}

TEST_F(KafkaClientTest, WithoutDataBufferAnOutageDropsAllButMessagesAwaitingAReport) {
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  // A linger of one second keeps a produced message inside librdkafka long
  // enough to take the broker down under it.
  auto client = Start(broker, {200ms, 150ms, 3, 600ms}, TestOptions(m_cache, "1000"));
  client->DataStreamingConfigChanged(Continuous());
  ASSERT_TRUE(WaitUntil([&] { return client->getKafkaConnectionState(); }, 10s));

  const Records awaiting(std::vector<json>{Record(1)});
  client->SerializeObjectToStream("metrics", &awaiting, OBSERVED);
  ASSERT_TRUE(WaitUntil([&] { return client->getKafkaMessageCount() == 1; }, 5s)) << "produced, lingering";
  broker.Down(1);
  ASSERT_TRUE(WaitUntil([&] { return !client->getKafkaConnectionState(); }, 5s));

  const Records dropped(std::vector<json>{Record(2), Record(3)});
  client->SerializeObjectToStream("metrics", &dropped, OBSERVED);
  EXPECT_EQ(client->QueuedMessageCount(), 3u);
  ASSERT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 1; }, 5s))
      << "the ready messages are dropped, the one awaiting its report stays";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client->QueuedMessageCount(), 1u) << "it stays over further passes";
  EXPECT_TRUE(CacheFiles(m_cache).empty()) << "no cache without the data buffer";

  broker.Up(1);
  ASSERT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 0; }, 10s));
  const auto payloads = Payloads(Consume(broker.Bootstrap(), "metrics", 1));
  EXPECT_GE(std::count(payloads.begin(), payloads.end(), Produced(1)), 1);
  EXPECT_EQ(std::count(payloads.begin(), payloads.end(), Produced(2)), 0);
  EXPECT_EQ(std::count(payloads.begin(), payloads.end(), Produced(3)), 0);
  client->Close();
}

TEST_F(KafkaClientTest, MessageWithoutReportIsProducedAgainAtTheThirdPass) {
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  // A send pass every 900 ms; the broker answers after 3.5 s.
  auto client = Start(broker, {200ms, 300ms, 3, 400ms}, TestOptions(m_cache));
  ASSERT_TRUE(WaitUntil([&] { return client->getKafkaConnectionState(); }, 10s));
  broker.Rtt(1, 3500);

  const Records slow(std::vector<json>{Record(1)});
  client->SerializeObjectToStream("metrics", &slow, OBSERVED);
  // Leaves the queue once the reports of both produce calls have come.
  ASSERT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 0; }, 20s));
  broker.Rtt(1, 0);
  const auto records = Consume(broker.Bootstrap(), "metrics", 2);
  ASSERT_EQ(records.size(), 2u) << "produced at pass k and again at pass k+3, both delivered";
  EXPECT_EQ(records[0].payload, Produced(1));
  EXPECT_EQ(records[1].payload, Produced(1));
  const int64_t apart = records[1].createdMs - records[0].createdMs;
  // A pass waits at least its three ticks, so two passes take at least
  // 1800 ms and four at least 3600 ms; a busy machine only adds to that.
  EXPECT_GE(apart, 2250) << "three passes (2700 ms) apart, not two";
  EXPECT_LE(apart, 3550) << "three passes (2700 ms) apart, not four";
  EXPECT_EQ(client->getMessageTimedOutCount(), 0u);
  client->Close();
}

// The metric topic renamed while the broker is down: what was queued and
// cached for the old topic still belongs to it and reaches it once; what is
// collected after the change goes to the new topic.
TEST_F(KafkaClientTest, MessagesOfARenamedTopicReachTheirOwnTopicOnce) {
  KafkaTestBroker broker(1, {{"metrics", 1}, {"metrics2", 1}});
  fs::create_directories(m_cache);
  // A send pass every 150 ms.
  auto client = Start(broker, {200ms, 50ms, 3, 300ms}, TestOptions(m_cache));
  client->DataBufferConfigChanged(DataBufferConfig(100, true));
  client->DataStreamingConfigChanged(Continuous());
  ASSERT_TRUE(WaitUntil([&] { return client->getKafkaConnectionState(); }, 10s));
  broker.Down(1);
  ASSERT_TRUE(WaitUntil([&] { return !client->getKafkaConnectionState(); }, 10s));

  TestSupport::LogCapture capture(debug);
  const Records cached(std::vector<json>{Record(1), Record(2)});
  client->SerializeObjectToStream("metrics", &cached, OBSERVED);
  ASSERT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 0; }, 5s)) << "written to the cache";
  const Records queued(std::vector<json>{Record(3)});
  client->SerializeObjectToStream("metrics", &queued, OBSERVED);

  // The reconfiguration: a new producer, and only the new topic registered.
  client->Connect(broker.Bootstrap());
  client->RegisterTopic("metrics2");
  const Records renamed(std::vector<json>{Record(4), Record(5)});
  client->SerializeObjectToStream("metrics2", &renamed, OBSERVED);
  broker.Up(1);

  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", 3), 150ms),
            (std::vector<std::string>{Produced(1), Produced(2), Produced(3)}))
      << "the old messages reach their own topic, each once but for the send rule's copies";
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics2", 2), 150ms),
            (std::vector<std::string>{Produced(4), Produced(5)}));
  EXPECT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 0; }, 5s)) << "nothing stays queued";
  EXPECT_TRUE(CacheFiles(m_cache).empty());
  EXPECT_EQ(capture.Count(warning,
                          "Cannot serialize object to kafka stream, unknown topic metrics. The messages stay queued "
                          "for the next send pass."),
            0u);
  EXPECT_GE(capture.Count(Common::Logging::info,
                          "Queued messages of topic metrics, which is not registered, are sent to that topic."),
            1u);
  client->Close();
}

// Messages of a topic that is no longer registered and that the broker does
// not have are tried at sixty passes that may send, however those passes fall
// among passes that may not send (which write them to the cache, to be read
// back), and are dropped at the next one with one line; the queue does not
// grow meanwhile, and the registered topic's messages go on.
TEST_F(KafkaClientTest, MessagesOfAnUnregisteredTopicAreDroppedAfterSixtyPassesThatTriedThem) {
  struct Case {
    std::string passes;  // repeated: S a pass that may send, N one that may not
    const char* why;
  };
  const Case cases[] = {
      {"S", "every pass may send"},
      {"SN", "passes that may send and passes that may not, in turn"},
      {std::string(30, 'S') + "N", "a streaming window of thirty passes, shorter than an hour"},
  };
  const boost::posix_time::ptime day(boost::gregorian::date(2024, 3, 5));
  const auto inside = day + boost::posix_time::hours(9);  // window from 8 to 17
  const auto outside = day + boost::posix_time::hours(20);
  TestSupport::ClockOverride clock(outside);
  KafkaTestBroker broker(1, {{"metrics", 1}});
  broker.TopicError("retired", 3);  // unknown topic or partition
  const std::string dropped =
      "Dropped 2 queued messages of topic retired, which is not registered: they were not delivered within an hour.";

  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.why);
    const fs::path cache = m_dir.path() / ("cache" + std::to_string(row));
    fs::create_directories(cache);
    TestSupport::LogCapture capture(debug);

    // What the passes of the script saw as they began.
    struct Script {
      std::mutex mutex;
      bool running = false;
      std::size_t passes = 0;
      std::vector<std::size_t> linesBeforeSendingPass;  // drop lines logged before each pass that may send
      std::size_t longestQueue = 0;
    } script;
    KafkaClient* running = nullptr;
    auto seam = [&] {
      std::lock_guard<std::mutex> lock(script.mutex);
      if (!script.running) {
        clock.Set(outside);  // nothing is tried before the script
        return;
      }
      const bool inWindow = c.passes[script.passes++ % c.passes.size()] == 'S';
      clock.Set(inWindow ? inside : outside);
      // The connection state changes only in polls, which this thread makes
      // between passes: as read here, so the pass reads it. A busy machine
      // can make the test broker miss a statistics round; such a pass tries
      // nothing.
      if (inWindow && running->getKafkaConnectionState()) {
        script.linesBeforeSendingPass.push_back(capture.Count(error, dropped));
      }

      script.longestQueue = std::max(script.longestQueue, running->QueuedMessageCount());
    };
    auto client = std::make_unique<KafkaClient>(TestOptions(cache), SendThreadTiming{100ms, 10ms, 1, 10ms}, seam);
    running = client.get();
    client->SetGUID(GUID);
    client->Connect(broker.Bootstrap());
    client->RegisterTopic("retired");
    client->DataBufferConfigChanged(DataBufferConfig(100, true));
    client->DataStreamingConfigChanged(DataStreamingConfig(DataStreamingType::SCHEDULED, "Scheduled", 8, 17));
    const Records old(std::vector<json>{Record(1), Record(2)});
    client->SerializeObjectToStream("retired", &old, OBSERVED);
    // The configuration names "metrics" only from now on.
    client->Connect(broker.Bootstrap());
    client->RegisterTopic("metrics");
    ASSERT_TRUE(WaitUntil([&] { return client->getKafkaConnectionState(); }, 10s));
    {
      std::lock_guard<std::mutex> lock(script.mutex);
      script.running = true;
    }
    const std::size_t tried = Common::Kafka::KafkaMessage::UNREGISTERED_TOPIC_PASSES;
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(script.mutex);
          return script.linesBeforeSendingPass.size() >= tried + 4;
        },
        60s));
    {
      std::lock_guard<std::mutex> lock(script.mutex);
      EXPECT_EQ(script.linesBeforeSendingPass[tried], 0u) << "still there when the 61st pass that may send begins";
      EXPECT_EQ(script.linesBeforeSendingPass[tried + 1], 1u) << "dropped by that pass";
      EXPECT_EQ(script.linesBeforeSendingPass.back(), 1u) << "said once";
      if (c.passes.find('N') == std::string::npos) {
        // (A message cached while librdkafka still holds an earlier produce
        // call of it stays queued beside its copy until the report comes.)
        EXPECT_LE(script.longestQueue, 2u) << "the two old messages, neither copied nor grown";
      }
    }
    for (const auto& file : CacheFiles(cache)) {
      EXPECT_EQ(TestSupport::ReadFile(file), "null\n") << "nothing of them is kept in the cache: " << file;
    }

    if (row + 1 == std::size(cases)) {
      EXPECT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 0; }, 15s)) << "they have left the queue";
      {
        std::lock_guard<std::mutex> lock(script.mutex);
        script.running = false;
      }
      client->DataStreamingConfigChanged(Continuous());
      const Records cycle(std::vector<json>{Record(10)});
      client->SerializeObjectToStream("metrics", &cycle, OBSERVED);
      // Passes 10 ms apart may produce it again before its report comes back.
      const auto payloads = Payloads(Consume(broker.Bootstrap(), "metrics", 1));
      EXPECT_GE(std::count(payloads.begin(), payloads.end(), Produced(10)), 1) << "the registered topic goes on";
    }
    client->Close();
  }
}

// What is at the data buffer directory's path is checked at every pass
// while sending is not possible. Nothing there: the directory is made again.
// What another user could redirect or change is refused with a line saying
// why, nothing is written there, and the pass's messages go as when there is
// no space; once the operator mends it, the next pass uses it.
TEST_F(KafkaClientTest, DataBufferDirectoryInPlaceIsUsedOnlyWhenNoOtherUserCanChangeIt) {
  using Plant = std::function<void(const fs::path& cache, const fs::path& elsewhere)>;
  struct Case {
    const char* why;
    Plant plant;
    std::string refusal;  // empty: made again
    Plant mend;           // set: done two passes later, and the directory is then used
  };
  const Case cases[] = {
      {"removed: made again", [](const fs::path&, const fs::path&) {}, "", {}},
      {"a link of another user put in its place",
       [](const fs::path& cache, const fs::path& elsewhere) {
         fs::permissions(elsewhere, fs::perms(0700));
         fs::create_directory_symlink(elsewhere, cache);
         ASSERT_EQ(::lchown(cache.c_str(), 65534, 65534), 0);
       },
       "a symbolic link of another user is in its place",
       {}},
      {"a directory of another user put in its place",
       [](const fs::path& cache, const fs::path&) {
         fs::create_directory(cache);
         ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0);
       },
       "a directory of another user is in its place",
       {}},
      {"a directory its group may write in, then made private (chmod 700)",
       [](const fs::path& cache, const fs::path&) {
         fs::create_directory(cache);
         fs::permissions(cache, fs::perms(0775));
       },
       "a directory that other users may write in is in its place",
       [](const fs::path& cache, const fs::path&) { fs::permissions(cache, fs::perms(0700)); }},
      {"a file put in its place",
       [](const fs::path& cache, const fs::path&) { std::ofstream(cache) << "x"; },
       "something that is not a directory is in its place",
       {}},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.why);
    const fs::path base = m_dir.path() / ("row" + std::to_string(row));
    const fs::path cache = base / "cache";
    const fs::path elsewhere = base / "elsewhere";
    fs::create_directories(cache);
    fs::create_directories(elsewhere);
    TestSupport::LogCapture capture(debug);

    const Records refused(std::vector<json>{Record(1), Record(2)});
    const Records mended(std::vector<json>{Record(3)});
    const std::size_t queued = RunPassesWithoutBroker(cache, 6, [&](std::size_t pass, KafkaClient& client) {
      // Before the pass that writes these messages.
      if (pass == 2) {
        fs::remove_all(cache);
        c.plant(cache, elsewhere);
        client.SerializeObjectToStream("metrics", &refused, OBSERVED);
      } else if (pass == 4 && c.mend) {
        c.mend(cache, elsewhere);
        client.SerializeObjectToStream("metrics", &mended, OBSERVED);
      }
    });
    EXPECT_EQ(queued, 0u) << "the pass's messages are taken either way";
    const std::string refusedText = CacheFileText({{"metrics", Produced(1)}, {"metrics", Produced(2)}});
    const std::string mendedText = CacheFileText({{"metrics", Produced(3)}});
    const auto holding = [&](const std::string& text) {
      const auto files = CacheFiles(cache);
      return std::count_if(files.begin(), files.end(),
                           [&](const fs::path& file) { return TestSupport::ReadFile(file) == text; });
    };
    const std::string madeAgain = "The data buffer directory " + cache.string() + "/ had gone; it has been made again.";
    const std::string replaced =
        "The data buffer directory " + cache.string() + "/ has been replaced; the directory now at its path is used.";
    if (c.refusal.empty()) {
      EXPECT_EQ(holding(refusedText), 1) << "written into the directory made again";
      EXPECT_EQ(capture.Count(warning, madeAgain), 1u);
      struct stat info {};
      ASSERT_EQ(::lstat(cache.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      continue;
    }
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is written through the link";
    if (fs::is_directory(fs::symlink_status(cache))) {
      EXPECT_EQ(holding(refusedText), 0) << "nothing is written into a refused directory";
    }
    EXPECT_EQ(capture.Count(error, "Add message to cache failed. Reason: The data buffer directory " + cache.string() +
                                       "/ is not used: " + c.refusal),
              1u)
        << "said once, as a pass without space is";
    EXPECT_EQ(capture.Count(warning, madeAgain), 0u);
    if (c.mend) {
      EXPECT_EQ(holding(mendedText), 1) << "the next pass after the mend uses it";
      EXPECT_EQ(capture.Count(warning, replaced), 1u);
    } else {
      EXPECT_EQ(capture.Count(warning, replaced), 0u);
    }
  }
}

// The statistics lines come once per tick outside replay rounds: a count of
// them tells how many ticks have passed.
std::ptrdiff_t Ticks(const TestSupport::LogCapture& capture) {
  const auto texts = capture.Texts(debug);
  return std::count_if(texts.begin(), texts.end(),
                       [](const std::string& t) { return t.rfind("Kafka Connection state: ", 0) == 0; });
}

// The delivery reports counted by the statistics lines so far. A replayed
// file goes just before its messages are queued, so an empty queue does not
// tell that they are out; a counted report does.
std::uint64_t Delivered(const TestSupport::LogCapture& capture) {
  static const std::string prefix = "Kafka Delivered Count: ";
  std::uint64_t delivered = 0;
  for (const auto& text : capture.Texts(debug)) {
    if (text.rfind(prefix, 0) == 0) {
      delivered += std::stoull(text.substr(prefix.size()));
    }
  }
  return delivered;
}

// Pins UTC for the tests that count lines said once an hour, so that a run
// across the top of an hour does not say them twice. The send thread's waits
// keep the system's clocks.
struct UtcPinned {
  UtcPinned() {
    Common::Utils::Clock::SetOverrides(
        {[] { return boost::posix_time::time_from_string("2024-03-05 10:30:00"); }, nullptr, nullptr});
  }
  ~UtcPinned() { Common::Utils::Clock::ResetOverrides(); }
  UtcPinned(const UtcPinned&) = delete;
  UtcPinned& operator=(const UtcPinned&) = delete;
};

// What may be at the data buffer directory's path P, and how its owner mends
// it. `plant` puts it where nothing is; `spoil` does it to the directory in
// use at P. Both return the directory that files put "there" go into.
struct AtThePath {
  const char* why;
  // What the refusal says of the directory at the path; empty: used.
  std::function<std::string(const fs::path& path)> refusal;
  std::function<fs::path(const fs::path& path, const fs::path& elsewhere)> plant;
  std::function<fs::path(const fs::path& path, const fs::path& elsewhere)> spoil;
  std::function<void(const fs::path& path)> mend;
};

std::function<std::string(const fs::path&)> Says(std::string why) {
  return [why](const fs::path&) { return why; };
}

const std::vector<AtThePath>& WhatCanBeAtThePath() {
  static const std::vector<AtThePath> cases = {
      {"another user's link in place of its parent, to a good directory",
       [](const fs::path& path) {
         return "a symbolic link of another user is on its path (" + path.parent_path().string() + ")";
       },
       [](const fs::path& path, const fs::path& elsewhere) {
         const fs::path good = elsewhere / path.filename();
         fs::create_directory(good);
         fs::permissions(good, fs::perms(0700));
         fs::remove_all(path.parent_path());
         fs::create_directory_symlink(elsewhere, path.parent_path());
         EXPECT_EQ(::lchown(path.parent_path().c_str(), 65534, 65534), 0);
         return good;
       },
       [](const fs::path& path, const fs::path& elsewhere) {
         // The directory in use, now reached through that user's link.
         const fs::path moved = elsewhere / "moved";
         fs::rename(path.parent_path(), moved);
         fs::create_directory_symlink(moved, path.parent_path());
         EXPECT_EQ(::lchown(path.parent_path().c_str(), 65534, 65534), 0);
         return moved / path.filename();
       },
       [](const fs::path& path) { EXPECT_EQ(::lchown(path.parent_path().c_str(), 0, 0), 0); }},
      {"another user's link", Says("a symbolic link of another user is in its place"),
       [](const fs::path& path, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, path);
         EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
         return elsewhere;
       },
       [](const fs::path& path, const fs::path& elsewhere) {
         // The directory in use, now reached through that user's link.
         const fs::path held = elsewhere / "held";
         fs::rename(path, held);
         fs::create_directory_symlink(held, path);
         EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
         return held;
       },
       [](const fs::path& path) { EXPECT_EQ(::lchown(path.c_str(), 0, 0), 0); }},
      {"another user's directory", Says("a directory of another user is in its place"),
       [](const fs::path& path, const fs::path&) {
         fs::create_directory(path);
         fs::permissions(path, fs::perms(0755));
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       [](const fs::path& path, const fs::path&) {
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       [](const fs::path& path) { EXPECT_EQ(::chown(path.c_str(), 0, 0), 0); }},
      {"a directory its group may write in (chmod 777 of the one in use)",
       Says("a directory that other users may write in is in its place"),
       [](const fs::path& path, const fs::path&) {
         fs::create_directory(path);
         fs::permissions(path, fs::perms(0775));
         return path;
       },
       [](const fs::path& path, const fs::path&) {
         fs::permissions(path, fs::perms(0777));
         return path;
       },
       [](const fs::path& path) { fs::permissions(path, fs::perms(0755)); }},
      {"a good one (an operator's mkdir)",
       {},
       [](const fs::path& path, const fs::path&) {
         fs::create_directory(path);
         fs::permissions(path, fs::perms(0755));
         return path;
       },
       [](const fs::path& path, const fs::path&) { return path; },
       {}},
  };
  return cases;
}

// One rule for the data buffer directory at every use that writes or picks
// it: the option at each connection, setting up the buffer, every write
// pass, and the directory in use itself. What another user could change is
// refused there with the line of that use, nothing is written into it, and
// once its owner mends it (chown, chmod) it is used from the next time on.
TEST_F(KafkaClientTest, DataBufferDirectoryRuleHoldsAtEveryUseThatWrites) {
  const UtcPinned pinned;
  enum class Use { OPTION, SETTING_UP, WRITE_PASS, IN_USE };
  const std::pair<Use, const char*> uses[] = {{Use::OPTION, "the option at a connection"},
                                              {Use::SETTING_UP, "setting up"},
                                              {Use::WRITE_PASS, "a write pass"},
                                              {Use::IN_USE, "the directory in use, changed"}};
  const std::string nowhere = "127.0.0.1:1";
  int row = 0;
  for (const auto& [use, useText] : uses) {
    for (const AtThePath& at : WhatCanBeAtThePath()) {
      SCOPED_TRACE(std::string(useText) + ", " + at.why);
      const fs::path base = m_dir.path() / ("row" + std::to_string(row++));
      const fs::path path = base / "parent" / "cache";
      const fs::path elsewhere = base / "elsewhere";
      fs::create_directories(elsewhere);
      fs::permissions(elsewhere, fs::perms(0700));
      TestSupport::LogCapture capture(debug);

      if (use == Use::OPTION) {
        fs::create_directories(path.parent_path());
        const fs::path there = at.plant(path, elsewhere);
        const std::string before = Common::Kafka::GetCachePath();
        {
          KafkaClient client(TestOptions(path));
          client.Connect(nowhere);
          client.Close();
        }
        if (!at.refusal) {
          EXPECT_EQ(Common::Kafka::GetCachePath(), path.string() + "/");
          EXPECT_TRUE(capture.Texts(warning).empty());
          continue;
        }
        EXPECT_EQ(Common::Kafka::GetCachePath(), before) << "the current directory stays";
        EXPECT_EQ(capture.Texts(warning),
                  std::vector<std::string>{"Could not use the data buffer directory " + path.string() +
                                           "/. Reason: Permission denied. Using default "
                                           "directory."});
        EXPECT_TRUE(fs::is_empty(there)) << "not even a probe";
        at.mend(path);
        KafkaClient client(TestOptions(path));
        client.Connect(nowhere);
        client.Close();
        EXPECT_EQ(Common::Kafka::GetCachePath(), path.string() + "/") << "taken at the next connection";
        continue;
      }

      fs::create_directories(path);
      fs::permissions(path, fs::perms(0700));
      fs::path there = path;
      const Records refused(std::vector<json>{Record(1), Record(2)});
      const Records mended(std::vector<json>{Record(3)});
      RunPassesWithoutBroker(
          path, 6,
          [&](std::size_t pass, KafkaClient& client) {
            // Before the passes that write these messages.
            if (pass == 2) {
              if (use == Use::WRITE_PASS) {
                fs::remove_all(path);
                there = at.plant(path, elsewhere);
              } else if (use == Use::IN_USE) {
                there = at.spoil(path, elsewhere);
              }
              client.SerializeObjectToStream("metrics", &refused, OBSERVED);
            } else if (pass == 4) {
              if (at.mend) {
                at.mend(path);
              }
              client.SerializeObjectToStream("metrics", &mended, OBSERVED);
            }
          },
          [&] {
            if (use == Use::SETTING_UP) {
              fs::remove_all(path);
              there = at.plant(path, elsewhere);
            }
          });
      const auto holding = [&](const std::string& text) {
        const auto files = CacheFiles(there);
        return std::count_if(files.begin(), files.end(),
                             [&](const fs::path& file) { return TestSupport::ReadFile(file) == text; });
      };
      const std::string refusedText = CacheFileText({{"metrics", Produced(1)}, {"metrics", Produced(2)}});
      const std::string mendedText = CacheFileText({{"metrics", Produced(3)}});
      const std::string failed = "Add message to cache failed. Reason: The data buffer directory " + path.string() +
                                 "/ is not used: " + (at.refusal ? at.refusal(path) : "");
      if (!at.refusal) {
        EXPECT_EQ(holding(refusedText), 1);
        EXPECT_TRUE(capture.Texts(error).empty());
      } else {
        EXPECT_EQ(holding(refusedText), 0) << "nothing is written into it";
        EXPECT_EQ(capture.Count(error, failed), 1u) << "said once, as a pass without space is";
        EXPECT_EQ(capture.Texts(error).size(), 1u);
      }
      EXPECT_EQ(holding(mendedText), 1) << "used at the next pass once mended";
      const bool replaced = use == Use::WRITE_PASS;
      EXPECT_EQ(capture.Count(warning, "The data buffer directory " + path.string() +
                                           "/ has been replaced; the directory now at its path is used."),
                replaced ? 1u : 0u)
          << "only another directory than the one in use is news";
    }
  }
}

// The same rule at every replay pass, with the data buffer on or off, and
// for the directory in use: a file under a cache file's name in what another
// user could change is neither sent nor deleted while it is refused, with
// one line; once its owner mends the directory, the file is read back, sent
// and deleted.
TEST_F(KafkaClientTest, DataBufferDirectoryRuleHoldsAtEveryReplay) {
  const UtcPinned pinned;
  enum class Use { BUFFER_ON, BUFFER_OFF, IN_USE };
  const std::pair<Use, const char*> uses[] = {{Use::BUFFER_ON, "a replay pass, the data buffer on"},
                                              {Use::BUFFER_OFF, "a replay pass, the data buffer off"},
                                              {Use::IN_USE, "the directory in use, changed"}};
  KafkaTestBroker broker(1, {{"metrics", 1}});
  std::vector<std::string> sent;
  int row = 0;
  for (const auto& [use, useText] : uses) {
    for (const AtThePath& at : WhatCanBeAtThePath()) {
      SCOPED_TRACE(std::string(useText) + ", " + at.why);
      const std::string planted = "planted in row " + std::to_string(row);
      const fs::path base = m_dir.path() / ("row" + std::to_string(row++));
      const fs::path path = base / "parent" / "cache";
      const fs::path elsewhere = base / "elsewhere";
      fs::create_directories(elsewhere);
      fs::permissions(elsewhere, fs::perms(0700));
      fs::create_directories(path);
      fs::permissions(path, fs::perms(0700));
      TestSupport::LogCapture capture(debug);
      // The path is changed on the send thread as a pass begins, once the
      // broker is known to be up: that pass, and every one after, may send.
      std::mutex mutex;
      std::function<void()> atNextPass;
      KafkaClient client(TestOptions(path), {200ms, 50ms, 3, 300ms}, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (atNextPass) {
          atNextPass();
          atNextPass = nullptr;
        }
      });
      client.SetGUID(GUID);
      client.Connect(broker.Bootstrap());
      client.RegisterTopic("metrics");
      client.DataBufferConfigChanged(DataBufferConfig(100, use != Use::BUFFER_OFF));
      client.DataStreamingConfigChanged(Continuous());
      ASSERT_TRUE(WaitUntil([&] { return client.getKafkaConnectionState(); }, 10s));

      fs::path file;
      std::ptrdiff_t ticksBefore = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        atNextPass = [&] {
          fs::path there;
          if (use == Use::IN_USE) {
            there = at.spoil(path, elsewhere);
          } else {
            fs::remove_all(path);
            there = at.plant(path, elsewhere);
          }
          file = there / "cache_2020-01-01_00-00-00.0.json";
          std::ofstream(file) << CacheFileText({{"metrics", planted}});
          ticksBefore = Ticks(capture);
        };
      }
      ASSERT_TRUE(WaitUntil(
          [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !atNextPass;
          },
          10s));
      if (at.refusal) {
        // A send pass comes every three ticks: two passes at least.
        ASSERT_TRUE(WaitUntil([&] { return Ticks(capture) - ticksBefore >= 7; }, 10s));
        EXPECT_TRUE(fs::exists(file)) << "not deleted";
        EXPECT_EQ(client.QueuedMessageCount(), 0u) << "not read back";
        EXPECT_EQ(capture.Count(error, "Replaying the data buffer failed. Reason: The data buffer directory " +
                                           path.string() + "/ is not used: " + at.refusal(path)),
                  1u)
            << "said once";
        EXPECT_EQ(capture.Texts(error).size(), 1u);
        at.mend(path);
      }
      EXPECT_TRUE(WaitUntil([&] { return !fs::exists(file) && Delivered(capture) >= 1; }, 10s))
          << "read back, deleted and delivered";
      sent.push_back(planted);
      client.Close();
      if (!at.refusal) {
        EXPECT_TRUE(capture.Texts(error).empty());
      }
    }
  }
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", sent.size()), 150ms), sent)
      << "each file once it was used, in the order of the rows";
}

// A directory renamed away after the check, before the write: the file is
// not left in it. The pass is lost with its error line, as when there is no
// space, and the next pass writes into a directory at the path again.
TEST_F(KafkaClientTest, DataBufferDirectoryMovedBetweenTheCheckAndTheWriteKeepsNoFile) {
  const fs::path moved = m_dir.path() / "moved";
  fs::create_directories(m_cache);
  std::atomic<bool> moveAtTheNextWrite{false};
  Common::MessageCache::Get().SetDirectoryCheckedSeam([&](Common::MessageCache::DirectoryUse use) {
    if (use == Common::MessageCache::DirectoryUse::WRITE && moveAtTheNextWrite.exchange(false)) {
      fs::rename(m_cache, moved);
    }
  });
  TestSupport::LogCapture capture(debug);
  const Records lost(std::vector<json>{Record(1)});
  const Records kept(std::vector<json>{Record(2)});
  RunPassesWithoutBroker(m_cache, 5, [&](std::size_t pass, KafkaClient& client) {
    // Before the passes that write these messages.
    if (pass == 2) {
      client.SerializeObjectToStream("metrics", &lost, OBSERVED);
      moveAtTheNextWrite = true;
    } else if (pass == 3) {
      client.SerializeObjectToStream("metrics", &kept, OBSERVED);
    }
  });

  ASSERT_TRUE(fs::is_directory(moved));
  for (const auto& file : CacheFiles(moved)) {
    EXPECT_EQ(TestSupport::ReadFile(file), "null\n") << "only what was written before the move: " << file;
  }
  EXPECT_EQ(capture.Count(error, "Add message to cache failed. Reason: The data buffer directory " + m_cache.string() +
                                     "/ was moved while a cache file was written into it; the file was not kept"),
            1u);
  const std::string keptText = CacheFileText({{"metrics", Produced(2)}});
  const auto files = CacheFiles(m_cache);
  ASSERT_FALSE(files.empty()) << "the next pass made the directory again";
  EXPECT_EQ(TestSupport::ReadFile(files.front()), keptText) << "and wrote into it";
  EXPECT_EQ(
      capture.Count(warning, "The data buffer directory " + m_cache.string() + "/ had gone; it has been made again."),
      1u);
}

// A directory flush that the file system does not support fails no write;
// any other failure of it is reported as before. The file stays either way.
TEST_F(KafkaClientTest, DirectoryFlushTheFileSystemDoesNotSupportIsNoFailure) {
  static std::atomic<int> flushFailure{0};
  Common::Utils::SetDirectoryFlush([](int) {
    errno = flushFailure.load();
    return -1;
  });
  struct Case {
    int failure;
    std::size_t errorLines;
  };
  for (const Case c : {Case{EINVAL, 0}, Case{ENOTSUP, 0}, Case{EIO, 1}}) {
    SCOPED_TRACE(c.failure);
    flushFailure = c.failure;
    const fs::path cache = m_dir.path() / ("cache" + std::to_string(c.failure));
    fs::create_directories(cache);
    TestSupport::LogCapture capture(debug);
    const Records cycle(std::vector<json>{Record(1)});
    RunPassesWithoutBroker(cache, 4, [&](std::size_t pass, KafkaClient& client) {
      if (pass == 2) {
        client.SerializeObjectToStream("metrics", &cycle, OBSERVED);
      }
    });
    const auto errors = capture.Texts(error);
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         "Add message to cache failed. Reason: " + std::string(std::strerror(c.failure))),
              static_cast<std::ptrdiff_t>(c.errorLines));
    EXPECT_EQ(errors.size(), c.errorLines);
    const auto files = CacheFiles(cache);
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [&](const fs::path& file) {
                              return TestSupport::ReadFile(file) == CacheFileText({{"metrics", Produced(1)}});
                            }),
              1);
  }
}

// An operator's answers to a data buffer directory in trouble during an
// outage: the directory removed and made again (mkdir, mode 0755), or a new,
// empty file system (root, 0755) mounted over it. The passes after go into
// what is at the path, and once the broker is back every message arrives:
// under the mount, the file beneath it too, once it is unmounted.
TEST_F(KafkaClientTest, DataBufferDirectoryAnOperatorPutsInPlaceIsUsed) {
  if (!TestSupport::EnterPrivateMountNamespace()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  struct Case {
    const char* why;
    std::function<void(const fs::path& cache)> replace;
    bool mounted;
  };
  const Case cases[] = {
      {"removed and made again",
       [](const fs::path& cache) {
         fs::remove_all(cache);
         fs::create_directory(cache);
         fs::permissions(cache, fs::perms(0755));
       },
       false},
      {"a new file system mounted over it",
       [](const fs::path& cache) {
         ASSERT_EQ(::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
       },
       true},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.why);
    KafkaTestBroker broker(1, {{"metrics", 1}});
    const fs::path cache = m_dir.path() / ("row" + std::to_string(row)) / "cache";
    fs::create_directories(cache);
    fs::permissions(cache, fs::perms(0755));
    TestSupport::LogCapture capture(debug);
    std::mutex mutex;
    std::function<void()> beforeNextPass;
    auto seam = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      if (beforeNextPass) {
        beforeNextPass();
        beforeNextPass = nullptr;
      }
    };
    KafkaClient client(TestOptions(cache), {200ms, 50ms, 3, 300ms}, seam);
    client.SetGUID(GUID);
    client.Connect(broker.Bootstrap());
    client.RegisterTopic("metrics");
    client.DataBufferConfigChanged(DataBufferConfig(100, true));
    client.DataStreamingConfigChanged(Continuous());
    ASSERT_TRUE(WaitUntil([&] { return client.getKafkaConnectionState(); }, 10s));
    broker.Down(1);
    ASSERT_TRUE(WaitUntil([&] { return !client.getKafkaConnectionState(); }, 10s));

    int next = 0;
    std::vector<std::string> batches[3];
    const auto cacheBatch = [&](std::vector<std::string>& batch) {
      std::vector<json> records;
      std::vector<std::pair<std::string, std::string>> inFile;
      for (int i = 0; i < 2; ++i, ++next) {
        records.push_back(Record(next));
        batch.push_back(Produced(next));
        inFile.emplace_back("metrics", Produced(next));
      }
      const Records cycle(records);
      client.SerializeObjectToStream("metrics", &cycle, OBSERVED);
      const std::string text = CacheFileText(inFile);
      return WaitUntil(
          [&] {
            const auto files = CacheFiles(cache);
            return client.QueuedMessageCount() == 0 &&
                   std::any_of(files.begin(), files.end(),
                               [&](const fs::path& file) { return TestSupport::ReadFile(file) == text; });
          },
          10s);
    };
    ASSERT_TRUE(cacheBatch(batches[0])) << "the first pass's file";
    {
      // On the send thread, between two passes, as an operator's command
      // would fall.
      std::lock_guard<std::mutex> lock(mutex);
      beforeNextPass = [&] { c.replace(cache); };
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return !beforeNextPass;
        },
        10s));
    ASSERT_TRUE(cacheBatch(batches[1])) << "cached in what is at the path";
    ASSERT_TRUE(cacheBatch(batches[2])) << "cached in what is at the path";
    EXPECT_EQ(capture.Count(warning, "The data buffer directory " + cache.string() +
                                         "/ has been replaced; the directory now at its path is used."),
              1u);
    const auto errors = capture.Texts(error);
    EXPECT_TRUE(errors.empty()) << errors.front();

    broker.Up(1);
    std::vector<std::string> expected = batches[1];
    expected.insert(expected.end(), batches[2].begin(), batches[2].end());
    EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", expected.size()), 150ms), expected);
    if (c.mounted) {
      ASSERT_EQ(::umount2(cache.c_str(), MNT_DETACH), 0);
      expected.insert(expected.end(), batches[0].begin(), batches[0].end());
      EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", expected.size()), 150ms), expected)
          << "the file beneath the mount, once the directory is back";
    }
    EXPECT_TRUE(WaitUntil([&] { return CacheFiles(cache).empty(); }, 10s)) << "every file replayed and deleted";
    client.Close();
  }
}

// Replay lists, reads and deletes only through the directory it checked: the
// path swapped, just after the check, for another user's link to a directory
// that holds a file under a cache file's name. That file is neither sent nor
// deleted; the checked directory's file is replayed.
TEST_F(KafkaClientTest, ReplayReadsOnlyTheDirectoryItChecked) {
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  const fs::path moved = m_dir.path() / "moved";
  const fs::path elsewhere = m_dir.path() / "elsewhere";
  const auto planted =
      m_dir.Write("elsewhere/cache_2020-01-01_00-00-01.1.json", CacheFileText({{"metrics", "planted"}}));
  const std::string heldName = "cache_2020-01-01_00-00-00.0.json";
  std::atomic<bool> armed{false};
  Common::MessageCache::Get().SetDirectoryCheckedSeam([&](Common::MessageCache::DirectoryUse use) {
    if (use != Common::MessageCache::DirectoryUse::REPLAY || !armed.exchange(false)) {
      return;
    }
    std::ofstream(m_cache / heldName) << CacheFileText({{"metrics", "held"}});
    fs::rename(m_cache, moved);
    fs::create_directory_symlink(elsewhere, m_cache);
    ASSERT_EQ(::lchown(m_cache.c_str(), 65534, 65534), 0);
  });
  TestSupport::LogCapture capture(debug);
  auto client = Start(broker, {200ms, 50ms, 3, 300ms}, TestOptions(m_cache));
  client->DataBufferConfigChanged(DataBufferConfig(100, true));
  client->DataStreamingConfigChanged(Continuous());
  armed = true;

  ASSERT_TRUE(WaitUntil([&] { return !armed && !fs::exists(moved / heldName); }, 10s))
      << "the checked directory's file is read back and deleted";
  const std::string refusal = "Replaying the data buffer failed. Reason: The data buffer directory " +
                              m_cache.string() + "/ is not used: a symbolic link of another user is in its place";
  ASSERT_TRUE(WaitUntil([&] { return capture.Count(error, refusal) == 1; }, 10s)) << "later passes refuse the link";
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", 1), 150ms), std::vector<std::string>{"held"});
  EXPECT_EQ(TestSupport::ReadFile(planted), CacheFileText({{"metrics", "planted"}})) << "never deleted";
  client->Close();
}

// Whatever keeps the data buffer from being read back at every pass is said
// once an hour, whatever its kind, and the pass goes on to produce what is
// queued.
TEST_F(KafkaClientTest, ReplayFailureIsSaidOnceAnHourAndThePassGoesOn) {
  const UtcPinned pinned;
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  Common::MessageCache::Get().SetDirectoryCheckedSeam([](Common::MessageCache::DirectoryUse use) {
    if (use == Common::MessageCache::DirectoryUse::REPLAY) {
      throw std::runtime_error("the directory could not be read");
    }
  });
  TestSupport::LogCapture capture(debug);
  auto client = Start(broker, {200ms, 50ms, 3, 300ms}, TestOptions(m_cache));
  client->DataStreamingConfigChanged(Continuous());
  ASSERT_TRUE(WaitUntil([&] { return client->getKafkaConnectionState(); }, 10s));
  const Records cycle(std::vector<json>{Record(1)});
  client->SerializeObjectToStream("metrics", &cycle, OBSERVED);
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", 1), 150ms),
            std::vector<std::string>{Produced(1)});
  // A send pass comes every three ticks: two passes at least.
  const auto before = Ticks(capture);
  ASSERT_TRUE(WaitUntil([&] { return Ticks(capture) - before >= 7; }, 10s));
  client->Close();
  EXPECT_EQ(capture.Count(error, "Replaying the data buffer failed. Reason: the directory could not be read"), 1u);
}

TEST_F(KafkaClientTest, ScheduledWindowHoldsMessagesInTheCacheUntilItOpens) {
  // Local 03:30, outside a window from 8 to 17.
  TestSupport::ClockOverride clock(boost::posix_time::ptime(
      boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(3) + boost::posix_time::minutes(30)));
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  auto client = Start(broker, {200ms, 50ms, 3, 300ms}, TestOptions(m_cache));
  client->DataBufferConfigChanged(DataBufferConfig(100, true));
  client->DataStreamingConfigChanged(DataStreamingConfig(DataStreamingType::SCHEDULED, "Scheduled", 8, 17));
  ASSERT_TRUE(WaitUntil([&] { return client->getKafkaConnectionState(); }, 10s));

  const Records cycle(std::vector<json>{Record(1), Record(2)});
  client->SerializeObjectToStream("metrics", &cycle, OBSERVED);
  const std::string expectedFile = CacheFileText({{"metrics", Produced(1)}, {"metrics", Produced(2)}});
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& file : CacheFiles(m_cache)) {
          if (TestSupport::ReadFile(file) == expectedFile) {
            return true;
          }
        }
        return false;
      },
      5s))
      << "outside the window the broker being up does not matter";

  clock.Set(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(8)));
  ASSERT_TRUE(WaitUntil([&] { return CacheFiles(m_cache).empty() && client->QueuedMessageCount() == 0; }, 10s));
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", 2), 150ms),
            (std::vector<std::string>{Produced(1), Produced(2)}));

  // Queued messages are neither sent nor cached once the client is closed.
  clock.Set(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(20)));
  const Records late(std::vector<json>{Record(3)});
  client->SerializeObjectToStream("metrics", &late, OBSERVED);
  client->Close();
  std::this_thread::sleep_for(400ms);
  for (const auto& file : CacheFiles(m_cache)) {
    EXPECT_EQ(TestSupport::ReadFile(file).find("\\\"n\\\":3"), std::string::npos) << file;
  }
}

TEST_F(KafkaClientTest, ReplayTouchesOnlyTheCachesOwnFiles) {
  const UtcPinned pinned;
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  const auto outside = m_dir.Write("outside.json", CacheFileText({{"metrics", "linked"}}));
  fs::create_symlink(outside, m_cache / "cache_2020-01-01_00-00-00.0.json");
  fs::create_directories(m_cache / "cache_2020-01-01_00-00-01.1.json");
  m_dir.Write("cache/notes.txt", CacheFileText({{"metrics", "notes"}}));
  m_dir.Write("cache/cache_2020-01-01_00-00-02.2.json", CacheFileText({{"metrics", "own"}}));
  m_dir.Write("cache/cache_2020-01-01_00-00-03.3.json", "not json");
  m_dir.Write("cache/cache_2020-01-01_00-00-04.4.json",
              R"([{"topicName":"metrics"},{"topicName":"metrics","streamData":"kept"}])");
  // Left by a run that ended while writing it: never read, removed.
  const auto unfinished =
      m_dir.Write("cache/.cache_2020-01-01_00-00-05.5.json.tmp", CacheFileText({{"metrics", "unfinished"}}));
  // Another user's file under a cache file's name: not the agent's.
  const auto foreign = m_dir.Write("cache/cache_2020-01-01_00-00-06.6.json", CacheFileText({{"metrics", "foreign"}}));
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);

  TestSupport::LogCapture capture(debug);
  auto client = Start(broker, {200ms, 50ms, 3, 300ms}, TestOptions(m_cache));
  client->DataStreamingConfigChanged(Continuous());
  ASSERT_TRUE(WaitUntil([&] { return CacheFiles(m_cache).size() == 3 && client->QueuedMessageCount() == 0; }, 10s))
      << "the three cache files are read and deleted";

  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", 2), 150ms),
            (std::vector<std::string>{"own", "kept"}));
  EXPECT_EQ(capture.Count(error, "Cannot add the message to list. There is no message topic or body."), 1u);
  EXPECT_EQ(capture.Count(error, "Unable to parse file: " + (m_cache / "cache_2020-01-01_00-00-03.3.json").string() +
                                     " Reason: [json.exception.parse_error.101] parse error at line 1, column 2: "
                                     "syntax error while parsing value - invalid literal; last read: 'no'"),
            1u);
  EXPECT_TRUE(fs::is_symlink(m_cache / "cache_2020-01-01_00-00-00.0.json"));
  EXPECT_EQ(TestSupport::ReadFile(outside), CacheFileText({{"metrics", "linked"}}));
  EXPECT_TRUE(fs::is_directory(m_cache / "cache_2020-01-01_00-00-01.1.json"));
  EXPECT_TRUE(fs::exists(m_cache / "notes.txt"));
  EXPECT_FALSE(fs::exists(unfinished));
  EXPECT_EQ(TestSupport::ReadFile(foreign), CacheFileText({{"metrics", "foreign"}})) << "neither sent nor deleted";
  EXPECT_EQ(capture.Count(warning, "Removed the unfinished cache file " + unfinished.string() +
                                       " left by a write that did not complete."),
            1u);

  // What is left is not the cache's: the passes go back to their normal
  // ticks (which log the statistics lines) instead of replaying every round.
  // A replay round logs none, so they come only once the rounds have stopped.
  const auto before = Ticks(capture);
  EXPECT_TRUE(WaitUntil([&] { return Ticks(capture) - before >= 10; }, 10s)) << "one statistics block per 50 ms tick";
  client->Close();
  EXPECT_EQ(
      capture.Count(warning, "The cache file " + foreign.string() + " is not read back: it belongs to another user."),
      1u)
      << "said once an hour";
}

using TestSupport::RunAsNobody;

// A cache file that cannot be deleted (a file mounted over it: the kernel
// refuses to remove a mount point) is said once in the hour and never sent
// while it stays, however often it is tried again.
TEST_F(KafkaClientTest, CacheFileThatCannotBeDeletedIsNotSentAndSaidOnce) {
  const UtcPinned pinned;
  if (!TestSupport::EnterPrivateMountNamespace()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  const auto stuck = m_dir.Write("cache/cache_2020-01-01_00-00-00.0.json", "[]");
  const auto own = m_dir.Write("cache/cache_2020-01-01_00-00-01.1.json", CacheFileText({{"metrics", "free"}}));
  const auto over = m_dir.Write("over.json", CacheFileText({{"metrics", "stuck"}}));
  ASSERT_EQ(::mount(over.c_str(), stuck.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);

  TestSupport::LogCapture capture(debug);
  auto client = Start(broker, {200ms, 50ms, 3, 300ms}, TestOptions(m_cache));
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(own) && Delivered(capture) >= 1; }, 10s))
      << "the deletable file is replayed";
  const auto before = Ticks(capture);
  EXPECT_TRUE(WaitUntil([&] { return Ticks(capture) - before >= 10; }, 10s)) << "several more passes";
  EXPECT_EQ(
      capture.Count(error, "Removing the file \"" + stuck.string() + "\" failed. Reason: Device or resource busy"), 1u);
  EXPECT_EQ(client->QueuedMessageCount(), 0u) << "the undeletable file's messages are not queued";
  EXPECT_TRUE(fs::exists(stuck));

  // The operator puts a copy of the directory in its place: its file of that
  // name is another, and it is read back like any other.
  fs::rename(m_cache, m_dir.path() / "stuck-aside");
  fs::create_directory(m_cache);
  fs::permissions(m_cache, fs::perms(0700));
  const auto copied = m_dir.Write("cache/cache_2020-01-01_00-00-00.0.json", CacheFileText({{"metrics", "copied"}}));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(copied) && Delivered(capture) >= 2; }, 10s))
      << "the copy's file is replayed";
  client->Close();
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", 2), 150ms),
            (std::vector<std::string>{"free", "copied"}))
      << "the undeletable file's message is not sent, the others once but for the send rule's copies";
  ::umount2((m_dir.path() / "stuck-aside" / stuck.filename()).c_str(), MNT_DETACH);
}

// A cache file whose removal failed is tried again at every pass: once the
// failure has passed, the file goes and its messages are sent, once. A new
// file that has the inode of one that could not be removed (here: a hard
// link to the file that was mounted over it) is another file, and is sent.
TEST_F(KafkaClientTest, CacheFileWhoseRemovalFailedIsSentOnceItCanBeRemoved) {
  const UtcPinned pinned;
  if (!TestSupport::EnterPrivateMountNamespace()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  KafkaTestBroker broker(1, {{"metrics", 1}});
  struct Case {
    const char* why;
    // Makes the removal of the file at `file` fail in `directory`, and says
    // why it fails; `mend` then ends the failure and returns the file that
    // is to be sent.
    std::function<std::string(const fs::path& directory, const fs::path& file)> spoil;
    std::function<fs::path(const fs::path& directory, const fs::path& file)> mend;
    std::string sent;
  };
  const fs::path over = m_dir.Write("over.json", CacheFileText({{"metrics", "the new file"}}));
  const Case cases[] = {
      {"a bind mount of the file over itself, removed",
       [](const fs::path&, const fs::path& file) {
         EXPECT_EQ(::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
         return std::string("Device or resource busy");
       },
       [](const fs::path&, const fs::path& file) {
         EXPECT_EQ(::umount2(file.c_str(), MNT_DETACH), 0) << std::strerror(errno);
         return file;
       },
       "mounted over"},
      {"a read-only remount, mended",
       [](const fs::path& directory, const fs::path& file) {
         const std::string text = TestSupport::ReadFile(file);
         EXPECT_EQ(::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << std::strerror(errno);
         std::ofstream(file) << text;
         EXPECT_EQ(::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
             << std::strerror(errno);
         return std::string("Read-only file system");
       },
       [](const fs::path& directory, const fs::path& file) {
         EXPECT_EQ(::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
         return file;
       },
       "read-only"},
      {"a new file with the inode of the one that could not be removed",
       [&over](const fs::path&, const fs::path& file) {
         EXPECT_EQ(::mount(over.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
         return std::string("Device or resource busy");
       },
       [&over](const fs::path& directory, const fs::path& file) {
         EXPECT_EQ(::umount2(file.c_str(), MNT_DETACH), 0) << std::strerror(errno);
         fs::remove(file);
         const fs::path next = directory / "cache_2020-01-01_00-00-01.1.json";
         fs::create_hard_link(over, next);
         return next;
       },
       "the new file"},
  };
  std::vector<std::string> sent;
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path directory = m_dir.path() / ("row" + std::to_string(row++)) / "cache";
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms(0700));
    const fs::path file = directory / "cache_2020-01-01_00-00-00.0.json";
    std::ofstream(file) << CacheFileText({{"metrics", c.sent == "the new file" ? "removed by hand" : c.sent}});
    TestSupport::LogCapture capture(debug);
    // Spoiled as the first pass begins: the connection has taken the
    // directory by then (it probes that it can write in it).
    std::string reason;
    std::atomic<bool> spoiled{false};
    auto client = std::make_unique<KafkaClient>(TestOptions(directory), SendThreadTiming{200ms, 50ms, 3, 300ms}, [&] {
      if (!spoiled) {
        reason = c.spoil(directory, file);
        spoiled = true;
      }
    });
    client->SetGUID(GUID);
    client->Connect(broker.Bootstrap());
    client->RegisterTopic("metrics");
    ASSERT_EQ(Common::Kafka::GetCachePath(), directory.string() + "/");
    ASSERT_TRUE(WaitUntil([&] { return spoiled.load(); }, 10s));
    const std::string failed = "Removing the file \"" + file.string() + "\" failed. Reason: " + reason;
    ASSERT_TRUE(WaitUntil([&] { return capture.Count(error, failed) >= 1; }, 10s));
    const auto before = Ticks(capture);
    ASSERT_TRUE(WaitUntil([&] { return Ticks(capture) - before >= 7; }, 10s)) << "two passes at least";
    EXPECT_EQ(client->QueuedMessageCount(), 0u) << "nothing of it is queued while it stays";
    const fs::path mended = c.mend(directory, file);
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(mended) && Delivered(capture) >= 1; }, 10s))
        << "removed and sent at a later pass";
    client->Close();
    EXPECT_EQ(capture.Count(error, failed), 1u) << "said once in the hour";
    sent.push_back(c.sent);
    ::umount2(directory.c_str(), MNT_DETACH);  // the read-only row's file system
  }
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", sent.size()), 150ms), sent)
      << "each once, in the order of the rows";
}

// Files that stay undeletable are tried beside the pass's batch, not in it:
// more of them than a batch holds keep no newer file from being sent. Each
// one's failure is said once an hour.
TEST_F(KafkaClientTest, CacheFilesThatStayUndeletableHoldBackNoNewerOnes) {
  std::atomic<int> hour{10};
  Common::Utils::Clock::SetOverrides({[&hour] {
                                        return boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                                                        boost::posix_time::hours(hour.load()));
                                      },
                                      nullptr, nullptr});
  struct Reset {
    ~Reset() { Common::Utils::Clock::ResetOverrides(); }
  } reset;
  if (!TestSupport::EnterPrivateMountNamespace()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  fs::permissions(m_cache, fs::perms(0700));
  const std::size_t stuckFiles = Common::Kafka::CACHE_FILES_PER_REPLAY + 1;
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < stuckFiles; ++i) {
    const auto file = m_dir.Write("cache/cache_2020-01-01_00-00-00." + std::to_string(i) + ".json",
                                  CacheFileText({{"metrics", "stuck " + std::to_string(i)}}));
    ASSERT_EQ(::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    failed.push_back("Removing the file \"" + file.string() + "\" failed. Reason: Device or resource busy");
  }
  const auto newer = m_dir.Write("cache/cache_2020-01-02_00-00-00.100.json",
                                 CacheFileText({{"metrics", "newer 1"}, {"metrics", "newer 2"}}));
  const auto saidEach = [&](const TestSupport::LogCapture& capture, std::size_t times) {
    return std::all_of(failed.begin(), failed.end(),
                       [&](const std::string& line) { return capture.Count(error, line) == times; });
  };

  TestSupport::LogCapture capture(debug);
  auto client = Start(broker, {200ms, 50ms, 3, 300ms}, TestOptions(m_cache));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(newer) && Delivered(capture) >= 2; }, 10s))
      << "the newer file is sent";
  ASSERT_TRUE(WaitUntil([&] { return saidEach(capture, 1); }, 10s));
  auto before = Ticks(capture);
  ASSERT_TRUE(WaitUntil([&] { return Ticks(capture) - before >= 10; }, 10s)) << "several more passes";
  EXPECT_TRUE(saidEach(capture, 1)) << "once in the hour";

  hour = 11;
  EXPECT_TRUE(WaitUntil([&] { return saidEach(capture, 2); }, 10s)) << "once more in the next hour";
  before = Ticks(capture);
  ASSERT_TRUE(WaitUntil([&] { return Ticks(capture) - before >= 10; }, 10s));
  client->Close();
  EXPECT_TRUE(saidEach(capture, 2));
  EXPECT_EQ(client->QueuedMessageCount(), 0u);
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", 2), 150ms),
            (std::vector<std::string>{"newer 1", "newer 2"}))
      << "nothing of the files that stay";
  for (std::size_t i = 0; i < stuckFiles; ++i) {
    ::umount2((m_cache / ("cache_2020-01-01_00-00-00." + std::to_string(i) + ".json")).c_str(), MNT_DETACH);
  }
}

// A cache file held by a lease (a file server's oplock) cannot be opened at
// once; the attempt asks its holder to let go. The file is neither removed
// nor counted then, holds back no newer file, and is sent once, at a pass
// after its holder has let go.
TEST_F(KafkaClientTest, CacheFileHeldByALeaseIsSentOnceItsHolderLetsGo) {
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  fs::permissions(m_cache, fs::perms(0700));
  const auto leased = m_dir.Write("cache/cache_2020-01-01_00-00-00.0.json", CacheFileText({{"metrics", "leased"}}));
  const auto newer = m_dir.Write("cache/cache_2020-01-01_00-00-01.1.json", CacheFileText({{"metrics", "newer"}}));
  // The kernel tells the holder by a signal that its lease is wanted; this
  // test asks for the lease's state instead.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ignore, &before), 0);
  struct Restore {
    const struct sigaction& handler;
    ~Restore() { ::sigaction(SIGIO, &handler, nullptr); }
  } restore{before};
  const int holder = ::open(leased.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0) << std::strerror(errno);
  ASSERT_EQ(::fcntl(holder, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);

  TestSupport::LogCapture capture(debug);
  auto client = Start(broker, {200ms, 50ms, 3, 300ms}, TestOptions(m_cache));
  // A pass has tried to open it: the lease is to become a read lease.
  ASSERT_TRUE(WaitUntil([&] { return ::fcntl(holder, F_GETLEASE) == F_RDLCK; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(newer) && Delivered(capture) >= 1; }, 10s))
      << "the newer file is sent meanwhile";
  EXPECT_TRUE(fs::exists(leased)) << "kept while its holder holds it";
  ASSERT_EQ(::fcntl(holder, F_SETLEASE, F_UNLCK), 0) << std::strerror(errno);
  ::close(holder);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(leased) && Delivered(capture) >= 2; }, 10s)) << "sent at a later pass";
  client->Close();
  for (const auto& text : capture.Texts(error)) {
    EXPECT_EQ(text.find(leased.string()), std::string::npos) << text;
  }
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", 2), 150ms),
            (std::vector<std::string>{"newer", "leased"}))
      << "each once";
}

// A pass that could remove none of the files it tried is no replay: on a
// file system remounted read-only, passes keep their pace (ticks between
// them) rather than follow each other at the replay wait, each trying the
// files again. Once the operator mends it, no pass removes and reads more
// than a batch of files, though every one of them has been tried before,
// and each message is sent once.
TEST_F(KafkaClientTest, ReadOnlyBufferKeepsThePaceAndOnceMendedIsReadABatchAPass) {
  const UtcPinned pinned;  // each file's failure is said once
  if (!TestSupport::EnterPrivateMountNamespace()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  ASSERT_EQ(::mount("tmpfs", m_cache.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << std::strerror(errno);
  const std::size_t files = 2 * Common::Kafka::CACHE_FILES_PER_REPLAY + 5;
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < files; ++i) {
    messages.push_back("message " + std::to_string(i));
    m_dir.Write("cache/cache_2020-01-01_00-00-00." + std::to_string(i) + ".json",
                CacheFileText({{"metrics", messages.back()}}));
  }

  TestSupport::LogCapture capture(debug);
  std::mutex mutex;
  struct PassBegun {
    std::ptrdiff_t ticks;
    std::size_t files;  // cache files still there
  };
  std::vector<PassBegun> passes;
  bool mend = false;
  std::size_t passesReadOnly = 0;
  KafkaClient client(TestOptions(m_cache), {200ms, 50ms, 3, 300ms}, [&] {
    const PassBegun begun{Ticks(capture), CacheFiles(m_cache).size()};
    std::lock_guard<std::mutex> lock(mutex);
    // Read-only from the first pass on: the connection has taken the
    // directory by then (it probes that it can write in it). Mended as a
    // pass begins, so that no pass finds some files removable and others
    // not.
    if (passes.empty()) {
      EXPECT_EQ(::mount(nullptr, m_cache.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    } else if (mend && passesReadOnly == 0) {
      EXPECT_EQ(::mount(nullptr, m_cache.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
      passesReadOnly = passes.size();
    }
    passes.push_back(begun);
  });
  const auto passCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return passes.size();
  };
  client.SetGUID(GUID);
  client.Connect(broker.Bootstrap());
  ASSERT_EQ(Common::Kafka::GetCachePath(), m_cache.string() + "/");
  client.RegisterTopic("metrics");
  ASSERT_TRUE(WaitUntil([&] { return client.getKafkaConnectionState(); }, 10s));
  const auto tried = [&] {
    const auto texts = capture.Texts(error);
    return static_cast<std::size_t>(std::count_if(
        texts.begin(), texts.end(), [](const std::string& text) { return text.rfind("Removing the file ", 0) == 0; }));
  };
  const std::size_t passesBefore = passCount();
  ASSERT_TRUE(WaitUntil([&] { return tried() == files && passCount() >= passesBefore + 4; }, 20s));
  {
    std::lock_guard<std::mutex> lock(mutex);
    mend = true;
  }
  EXPECT_TRUE(WaitUntil([&] { return CacheFiles(m_cache).empty() && Delivered(capture) >= files; }, 20s))
      << "every file is read back once mended";
  client.Close();
  ::umount2(m_cache.c_str(), MNT_DETACH);

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GT(passesReadOnly, passesBefore) << "mended";
  for (std::size_t i = passesBefore + 1; i <= passesReadOnly; ++i) {
    EXPECT_GT(passes[i].ticks, passes[i - 1].ticks) << "pass " << i << " followed the one before at once";
  }
  for (std::size_t i = 1; i < passes.size(); ++i) {
    EXPECT_LE(passes[i - 1].files - passes[i].files, Common::Kafka::CACHE_FILES_PER_REPLAY)
        << "pass " << i - 1 << " removed and read more than a batch";
  }
  EXPECT_LE(passes.back().files, Common::Kafka::CACHE_FILES_PER_REPLAY) << "the last pass removed more than a batch";
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", files), 150ms), messages)
      << "each once, oldest first";
}

TEST_F(KafkaClientTest, DataBufferDirectoryOption) {
  // No broker is needed to pick the directory.
  const std::string nowhere = "127.0.0.1:1";
  const std::string defaultPath = Common::Kafka::DEFAULT_CACHE_PATH;
  const auto victim = m_dir.Write("victim", "precious");
  const fs::path linked = m_dir.path() / "linked";
  fs::create_directories(linked);
  fs::create_symlink(victim, linked / "test");
  const auto file = m_dir.Write("plain-file", "x");
  fs::create_directories(m_dir.path() / "slash");
  fs::create_directories(m_dir.path() / "first");
  fs::create_directories(m_dir.path() / "last");

  struct Case {
    std::vector<std::string> candidates;
    std::string expected;
    const char* why;
  };
  const Case cases[] = {
      {{(m_dir.path() / "missing").string()}, defaultPath, "a missing path keeps the default"},
      {{file.string()}, defaultPath, "a regular file keeps the default"},
      {{linked.string()}, linked.string() + "/", "a writable directory is taken with a \"/\""},
      {{(m_dir.path() / "slash").string() + "/"},
       (m_dir.path() / "slash").string() + "//",
       "the \"/\" is added even after one"},
      {{(m_dir.path() / "first").string(), (m_dir.path() / "last").string()},
       (m_dir.path() / "last").string() + "/",
       "the last option wins"},
      {{(m_dir.path() / "missing").string()},
       (m_dir.path() / "last").string() + "/",
       "a choice stays for the life of the process"},
  };
  for (const auto& c : cases) {
    TestSupport::LogCapture capture(debug);
    KafkaClient::Options options;
    for (const auto& candidate : c.candidates) {
      options.emplace_back(Common::Kafka::DARNU_DATA_BUFFER, candidate);
    }
    KafkaClient client(options);
    client.Connect(nowhere);
    EXPECT_EQ(Common::Kafka::GetCachePath(), c.expected) << c.why;
    EXPECT_TRUE(capture.Texts(warning).empty()) << c.why;
    for (const auto& text : capture.AllTexts()) {
      EXPECT_EQ(text.find(Common::Kafka::DARNU_DATA_BUFFER), std::string::npos) << "never handed to librdkafka";
    }
    client.Close();
  }
  EXPECT_EQ(TestSupport::ReadFile(victim), "precious") << "the write probe never follows a planted link";
  EXPECT_TRUE(fs::is_symlink(linked / "test"));
  EXPECT_EQ(std::distance(fs::directory_iterator(linked), fs::directory_iterator()), 1)
      << "the probe leaves nothing behind";
}

// An agent that runs as a user of its own, given a directory it may see but
// not use (read, search or write in), keeps its current directory with the
// permission warning and goes on connecting, at its first connection and at
// every reconfiguration; so it does when its own directory is made unusable
// in between. Only a path that cannot be followed up to the directory fails
// the connection.
TEST_F(KafkaClientTest, DataBufferDirectoryTheAgentMayNotUse) {
  fs::permissions(m_dir.path(), fs::perms(0711));
  const auto makeDirectory = [&](const std::string& name, fs::perms mode, uid_t owner) {
    const fs::path made = m_dir.path() / name;
    fs::create_directories(made);
    fs::permissions(made, mode);
    EXPECT_EQ(::chown(made.c_str(), owner, owner), 0);
    return made;
  };
  constexpr uid_t NOBODY = 65534;
  const fs::path othersPrivate = makeDirectory("others-private", fs::perms(0700), 1000);
  fs::create_directories(othersPrivate / "data");
  const fs::path hidden = makeDirectory("private", fs::perms(0700), 0) / "data";
  fs::create_directories(hidden);

  enum class Outcome { TAKEN, REFUSED, FAILS };
  struct Case {
    const char* why;
    fs::path path;
    Outcome first;
    // Done as the agent's user between the connection and the
    // reconfiguration.
    std::function<void(const fs::path&)> between;
    Outcome reconfigured;
  };
  const Case cases[] = {
      {"root's directory it may read but not write in",
       makeDirectory("root-0755", fs::perms(0755), 0),
       Outcome::REFUSED,
       {},
       Outcome::REFUSED},
      {"root's private directory (install -d -m 700, or a mkdir under umask 077)",
       makeDirectory("root-0700", fs::perms(0700), 0),
       Outcome::REFUSED,
       {},
       Outcome::REFUSED},
      {"root's directory it may search but not read",
       makeDirectory("root-0711", fs::perms(0711), 0),
       Outcome::REFUSED,
       {},
       Outcome::REFUSED},
      {"its own directory it may not list, so it could never read its files back",
       makeDirectory("own-0300", fs::perms(0300), NOBODY),
       Outcome::REFUSED,
       {},
       Outcome::REFUSED},
      {"another user's directory above that it may not search",
       othersPrivate / "data",
       Outcome::REFUSED,
       {},
       Outcome::REFUSED},
      {"its own private directory, then made one it may not list", makeDirectory("own-0700", fs::perms(0700), NOBODY),
       Outcome::TAKEN, [](const fs::path& path) { fs::permissions(path, fs::perms(0300)); }, Outcome::REFUSED},
      {"root's directory above that it may not search", hidden, Outcome::FAILS, {}, Outcome::FAILS},
  };

  // What the agent saw at one connection: how it ended, its warnings and the
  // cache directory afterwards.
  const auto connect = [](KafkaClient& client) {
    TestSupport::LogCapture capture(debug);
    std::string seen;
    try {
      client.Connect("127.0.0.1:1");
      seen = "went on";
    } catch (const std::exception& e) {
      seen = std::string("failed: ") + e.what();
    }
    for (const auto& text : capture.Texts(warning)) {
      seen += "; warning: " + text;
    }
    return seen + "; directory: " + Common::Kafka::GetCachePath() + "\n";
  };
  const auto output = TestSupport::OutputAsNobody([&] {
    std::string seen;
    for (const auto& c : cases) {
      KafkaClient client({{Common::Kafka::DARNU_DATA_BUFFER, c.path.string()}});
      seen += connect(client);
      if (c.between) {
        c.between(c.path);
      }
      seen += connect(client);
      client.Close();
    }
    return seen;
  });
  ASSERT_TRUE(output) << "see the child's output above";

  std::string expected;
  std::string current = Common::Kafka::GetCachePath();  // the child starts from it
  for (const auto& c : cases) {
    const std::string directory = c.path.string() + "/";
    for (const Outcome outcome : {c.first, c.reconfigured}) {
      switch (outcome) {
        case Outcome::TAKEN:
          current = directory;
          expected += "went on";
          break;
        case Outcome::REFUSED:
          expected += "went on; warning: Could not use the data buffer directory " + directory +
                      ". Reason: Permission denied. Using default directory.";
          break;
        case Outcome::FAILS:
          expected += "failed: filesystem error: status: Permission denied [" + c.path.string() + "]";
          break;
      }
      expected += "; directory: " + current + "\n";
    }
  }
  EXPECT_EQ(*output, expected);
}

// What is at the option's path is weighed by the directory rule before
// anything there is followed: what another user put in a directory every
// user may write in (a link that leads round, one the kernel would refuse to
// follow there, a FUSE file system that even root may not look into) can
// neither fail the connection nor choose the directory. Nothing usable there
// keeps the current directory quietly; a path that cannot be followed
// through what the rule allows fails the connection as before.
TEST_F(KafkaClientTest, DataBufferDirectoryOptionIsWeighedBeforeItsPathIsFollowed) {
  if (!TestSupport::EnterPrivateMountNamespace()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  const fs::path shared = m_dir.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path good = m_dir.path() / "good";
  fs::create_directories(good);
  fs::permissions(good, fs::perms(0700));
  const auto nobodys = [](const fs::path& entry) { EXPECT_EQ(::lchown(entry.c_str(), 65534, 65534), 0); };
  // A FUSE file system of that user, as its mount helper makes it: without
  // allow_other, so that even root is refused before any request is sent,
  // and no daemon is needed.
  std::vector<std::pair<fs::path, int>> fuseMounts;
  const auto mountFuse = [&](const fs::path& at) {
    fs::create_directory(at);
    nobodys(at);
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=65534,group_id=65534";
    ASSERT_EQ(::mount("darnu-test", at.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << std::strerror(errno);
    fuseMounts.emplace_back(at, fd);
  };
  enum class Outcome { TAKEN, QUIET, REFUSED, FAILS };
  struct Case {
    const char* why;
    // Whether the path is one below the entry planted.
    bool below;
    std::function<void(const fs::path& entry)> plant;
    Outcome outcome;
  };
  const Case cases[] = {
      {"another user's link that leads to itself", false,
       [&](const fs::path& entry) {
         fs::create_symlink(entry.filename(), entry);
         nobodys(entry);
       },
       Outcome::REFUSED},
      {"another user's link to nothing", false,
       [&](const fs::path& entry) {
         fs::create_symlink(shared / "nothing", entry);
         nobodys(entry);
       },
       Outcome::REFUSED},
      {"another user's link to a good directory", false,
       [&](const fs::path& entry) {
         fs::create_directory_symlink(good, entry);
         nobodys(entry);
       },
       Outcome::REFUSED},
      {"another user's looping link in place of a parent", true,
       [&](const fs::path& entry) {
         fs::create_symlink(entry.filename(), entry);
         nobodys(entry);
       },
       Outcome::REFUSED},
      {"another user's file system", false, mountFuse, Outcome::REFUSED},
      {"another user's file system in place of a parent", true, mountFuse, Outcome::REFUSED},
      {"a regular file", false, [&](const fs::path& entry) { std::ofstream(entry) << "x"; }, Outcome::QUIET},
      {"root's link to nothing", false, [&](const fs::path& entry) { fs::create_symlink(shared / "nothing", entry); },
       Outcome::QUIET},
      {"root's link to a regular file", false,
       [&](const fs::path& entry) {
         std::ofstream(shared / "file") << "x";
         fs::create_symlink(shared / "file", entry);
       },
       Outcome::QUIET},
      {"root's link that leads to itself", false,
       [&](const fs::path& entry) { fs::create_symlink(entry.filename(), entry); }, Outcome::FAILS},
      {"root's looping link in place of a parent", true,
       [&](const fs::path& entry) { fs::create_symlink(entry.filename(), entry); }, Outcome::FAILS},
      {"a good directory", false,
       [&](const fs::path& entry) {
         fs::create_directory(entry);
         fs::permissions(entry, fs::perms(0700));
       },
       Outcome::TAKEN},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path entry = shared / ("row" + std::to_string(row++));
    const fs::path path = c.below ? entry / "cache" : entry;
    c.plant(entry);
    const std::string before = Common::Kafka::GetCachePath();
    TestSupport::LogCapture capture(debug);
    KafkaClient client({{Common::Kafka::DARNU_DATA_BUFFER, path.string()}});
    std::string failure;
    try {
      client.Connect("127.0.0.1:1");
    } catch (const std::exception& e) {
      failure = e.what();
    }
    client.Close();
    switch (c.outcome) {
      case Outcome::TAKEN:
        EXPECT_EQ(failure, "");
        EXPECT_EQ(Common::Kafka::GetCachePath(), path.string() + "/");
        EXPECT_TRUE(capture.Texts(warning).empty());
        break;
      case Outcome::QUIET:
        EXPECT_EQ(failure, "");
        EXPECT_EQ(Common::Kafka::GetCachePath(), before);
        EXPECT_TRUE(capture.Texts(warning).empty());
        break;
      case Outcome::REFUSED:
        EXPECT_EQ(failure, "") << "the connection goes on";
        EXPECT_EQ(Common::Kafka::GetCachePath(), before) << "the current directory stays";
        EXPECT_EQ(capture.Texts(warning),
                  std::vector<std::string>{"Could not use the data buffer directory " + path.string() +
                                           "/. Reason: Permission denied. Using default directory."});
        break;
      case Outcome::FAILS:
        EXPECT_EQ(failure, "filesystem error: status: Too many levels of symbolic links [" + path.string() + "]");
        EXPECT_EQ(Common::Kafka::GetCachePath(), before);
        EXPECT_TRUE(capture.Texts(warning).empty());
        break;
    }
  }
  EXPECT_TRUE(fs::is_empty(good)) << "no probe through another user's link";
  for (const auto& [at, fd] : fuseMounts) {
    ::umount2(at.c_str(), MNT_DETACH);
    ::close(fd);
  }
}

TEST_F(KafkaClientTest, SecretOptionsNeverReachTheLog) {
  TestSupport::LogCapture capture(debug);
  Common::Logging::Log::Get().ClearErrors();
  KafkaClient client({{"sasl.password", "hunter2-pass"},
                      {"sasl.jaas.config", "jaas-secret-text"},
                      {"ssl.key.password", "hunter2-key"},
                      {"queue.buffering.max.ms", "5"},
                      {"no.such.option", "visible"}});
  client.Connect("127.0.0.1:1");

  const auto adding = capture.Texts(debug);
  for (const char* line : {"Adding user defined Kafka setting. sasl.password: ********",
                           "Adding user defined Kafka setting. sasl.jaas.config: ********",
                           "Adding user defined Kafka setting. ssl.key.password: ********",
                           "Adding user defined Kafka setting. queue.buffering.max.ms: 5",
                           "Adding user defined Kafka setting. no.such.option: visible"}) {
    EXPECT_NE(std::find(adding.begin(), adding.end(), line), adding.end()) << line;
  }
  EXPECT_EQ(capture.Texts(warning),
            (std::vector<std::string>{
                "Failed to set the Kafka configuration property: sasl.jaas.config Reason: Java JAAS configuration is "
                "not supported, see https://github.com/edenhill/librdkafka/wiki/Using-SASL-with-librdkafka for more "
                "information.",
                "Failed to set the Kafka configuration property: no.such.option Reason: No such configuration "
                "property: \"no.such.option\""}));
  client.Close();
  for (const auto& text : capture.AllTexts()) {
    for (const char* secret : {"hunter2", "jaas-secret-text"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  for (const auto& text : Common::Logging::Log::Get().GetErrors()) {
    EXPECT_EQ(text.find("jaas-secret-text"), std::string::npos) << "heartbeat text: " << text;
  }
}

// The text the client queues for a record that carries a command line of the
// given length: too large for a producer whose message limit is 10,000 bytes.
json LargeRecord(int n, std::size_t commandLength) {
  return json{
      {"groupName", "Process_Data"}, {"n", n}, {"properties", {{"Full_Command", std::string(commandLength, 'x')}}}};
}
std::string ProducedLarge(int n, std::size_t commandLength) {
  json produced = LargeRecord(n, commandLength);
  produced["guid"] = GUID;
  produced["timestamp"] = OBSERVED_TEXT;
  return produced.dump();
}

TEST_F(KafkaClientTest, CacheWriteWithoutFreeSpaceIsReportedOnceAnHour) {
  const fs::path full = m_dir.path() / "full";
  TestSupport::SmallTmpfs disk(full, 64 * 1024);
  if (!disk.Mounted()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  ASSERT_TRUE(disk.Fill());
  ASSERT_EQ(fs::space(full).available, 0u);

  TestSupport::LogCapture capture(debug);
  KafkaClient client(TestOptions(full), {100ms, 50ms, 3, 300ms});
  client.SetGUID(GUID);
  client.Connect("127.0.0.1:1");  // no broker: sending is never allowed
  client.RegisterTopic("metrics");
  client.DataBufferConfigChanged(DataBufferConfig(1, true));
  const Records cycle(std::vector<json>{Record(1)});
  client.SerializeObjectToStream("metrics", &cycle, OBSERVED);
  ASSERT_TRUE(WaitUntil([&] { return client.QueuedMessageCount() == 0; }, 5s));
  std::this_thread::sleep_for(500ms);  // more passes
  client.Close();
  EXPECT_EQ(capture.Count(error,
                          "Add message to cache failed. Reason: no space is available in the data buffer "
                          "directory " +
                              full.string() + "/"),
            1u);
  EXPECT_TRUE(CacheFiles(full).empty());
}

// Every entry of the directory but the filler: cache files and anything a
// cut write might have left.
std::vector<std::string> EntriesBesideTheFiller(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename() != "filler") {
      names.push_back(entry.path().filename().string());
    }
  }
  return names;
}

// The data buffer on a small file system with a page left: the pass whose
// file does not fit leaves no file, cut or unfinished, and says why at error
// severity, so that the heartbeat carries it; its messages are gone as when
// there is no space at all. The next pass with room writes a whole file.
TEST_F(KafkaClientTest, CacheWriteThatDoesNotFitLeavesNoFileAndSaysWhy) {
  const fs::path small = m_dir.path() / "small";
  TestSupport::SmallTmpfs disk(small, 1024 * 1024);
  if (!disk.Mounted()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  ASSERT_TRUE(disk.Fill(TestSupport::SmallTmpfs::PAGE));

  TestSupport::LogCapture capture(debug);
  Common::Logging::Log::Get().ClearErrors();
  // The first send pass comes 1.7 s after the connection, well after the
  // records are queued.
  KafkaClient client(TestOptions(small), {1500ms, 100ms, 2, 300ms});
  client.SetGUID(GUID);
  client.Connect("127.0.0.1:1");  // no broker: sending is never allowed
  client.RegisterTopic("metrics");
  client.DataBufferConfigChanged(DataBufferConfig(1, true));
  // Some 40 KB of records for a page of room.
  std::vector<json> large;
  for (int n = 0; n < 20; ++n) {
    large.push_back(LargeRecord(n, 2000));
  }
  const Records tooMuch(large);
  client.SerializeObjectToStream("metrics", &tooMuch, OBSERVED);

  const std::string line = "Add message to cache failed. Reason: No space left on device";
  ASSERT_TRUE(WaitUntil([&] { return capture.Count(error, line) == 1; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return client.QueuedMessageCount() == 0; }, 5s))
      << "the pass's messages are gone, as without space";
  for (const auto& name : EntriesBesideTheFiller(small)) {
    EXPECT_EQ(TestSupport::ReadFile(small / name), "null\n") << "only passes with nothing ready fit: " << name;
  }
  const auto errors = Common::Logging::Log::Get().GetErrors();
  EXPECT_NE(std::find(errors.begin(), errors.end(), line), errors.end()) << "the heartbeat reports it";

  disk.Free();
  const Records next(std::vector<json>{LargeRecord(100, 2000), LargeRecord(101, 2000)});
  client.SerializeObjectToStream("metrics", &next, OBSERVED);
  const std::string whole =
      CacheFileText({{"metrics", ProducedLarge(100, 2000)}, {"metrics", ProducedLarge(101, 2000)}});
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto files = CacheFiles(small);
        return std::any_of(files.begin(), files.end(),
                           [&](const fs::path& file) { return TestSupport::ReadFile(file) == whole; });
      },
      5s))
      << "the next pass with room writes a whole file";
  client.Close();
  for (const auto& name : EntriesBesideTheFiller(small)) {
    EXPECT_TRUE(Common::Kafka::ParseCacheFileName(name)) << "nothing but whole cache files: " << name;
  }
}

std::string Dropped(const std::string& reason, const std::string& group, std::size_t bytes) {
  return "Dropped a message that Kafka refuses for good (" + reason + "). Topic: metrics, group: " + group +
         ", size: " + std::to_string(bytes) + " bytes.";
}

// The heartbeat a driver would send now, read back from its topic.
json HeartbeatThroughTheBroker(KafkaClient& client, const KafkaTestBroker& broker) {
  System::HeartBeat record;
  record.CollectLoggedErrors();
  client.SerializeObjectToStream("heartbeat", &record);
  const auto records = Consume(broker.Bootstrap(), "heartbeat", 1, 15s, 0ms);
  if (records.size() != 1) {
    ADD_FAILURE() << "the heartbeat did not arrive";
    return json::object();
  }
  return json::parse(records[0].payload);
}

// A record that the producer can never take is dropped at the first send
// pass that meets it, said once, and the records around it go on; over a
// hundred passes with another such record each the queue empties after every
// pass, and the next heartbeat reports the loss.
TEST_F(KafkaClientTest, RecordOverTheMessageLimitIsDroppedAtOnceAndTheOthersGoOn) {
  KafkaTestBroker broker(1, {{"metrics", 1}, {"heartbeat", 1}});
  fs::create_directories(m_cache);
  auto options = TestOptions(m_cache);
  options.emplace_back("message.max.bytes", "10000");
  // A send pass at every 20 ms tick, so that a hundred passes take seconds.
  // A delivery report can take longer than two such passes on a busy
  // machine, and the small record is then produced again: each small record
  // must arrive, copies only as the send rule makes them.
  constexpr auto PASS = 20ms;
  auto client = Start(broker, {100ms, PASS, 1, 100ms}, options);
  client->RegisterTopic("heartbeat");
  client->DataStreamingConfigChanged(Continuous());
  ASSERT_TRUE(WaitUntil([&] { return client->getKafkaConnectionState(); }, 10s));
  Common::Logging::Log::Get().ClearErrors();
  TestSupport::LogCapture capture(debug);
  const auto count = [&](Common::Logging::SeverityLevels severity, const std::string& prefix) {
    const auto texts = capture.Texts(severity);
    return static_cast<std::size_t>(
        std::count_if(texts.begin(), texts.end(), [&](const std::string& text) { return text.rfind(prefix, 0) == 0; }));
  };
  // The statistics lines follow every tick's wait, so every pass here.
  const auto ticks = [&] { return count(debug, "Kafka Connection state: "); };
  const auto droppedLines = [&] { return count(error, "Dropped a message that Kafka refuses for good"); };

  const Records cycle(std::vector<json>{Record(1), LargeRecord(0, 20000), Record(2)});
  client->SerializeObjectToStream("metrics", &cycle, OBSERVED);
  const std::string line = Dropped("Broker: Message size too large", "Process_Data", ProducedLarge(0, 20000).size());
  EXPECT_EQ(FirstCopies(ConsumeDistinct(broker.Bootstrap(), "metrics", 2, 15s, 300ms), PASS),
            (std::vector<std::string>{Produced(1), Produced(2)}));
  ASSERT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 0; }, 10s)) << "nothing stays queued";
  EXPECT_EQ(capture.Count(error, line), 1u);

  for (int pass = 1; pass <= 100; ++pass) {
    SCOPED_TRACE(pass);
    const Records next(std::vector<json>{LargeRecord(pass, 20000), Record(100 + pass)});
    client->SerializeObjectToStream("metrics", &next, OBSERVED);
    // The tick after the next one ends a pass that began after the records
    // were queued: by then the large one is dropped.
    const auto queued = ticks();
    ASSERT_TRUE(WaitUntil([&] { return ticks() >= queued + 2; }, 10s));
    EXPECT_EQ(droppedLines(), 1u + pass) << "dropped by the first pass that met it";
    ASSERT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 0; }, 10s))
        << "the queue keeps nothing of the pass once the small record is delivered";
  }

  const auto records = ConsumeDistinct(broker.Bootstrap(), "metrics", 102, 15s, 500ms);
  const auto payloads = FirstCopies(records, PASS);
  ASSERT_EQ(payloads.size(), 102u) << "every small record arrived, no large one";
  for (int pass = 1; pass <= 100; ++pass) {
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), Produced(100 + pass)), 1) << pass;
  }
  EXPECT_EQ(droppedLines(), 101u) << "one line per large record, none for a retry";
  EXPECT_EQ(capture.Count(debug, "Message set to ready. produce error: Broker: Message size too large"), 0u)
      << "never made ready again";

  const json heartbeat = HeartbeatThroughTheBroker(*client, broker);
  EXPECT_EQ(heartbeat.value("state", ""), "error");
  const auto errors = heartbeat.value("errors", json::array());
  EXPECT_NE(std::find(errors.begin(), errors.end(), line), errors.end()) << errors.dump();
  client->Close();
}

// Refusals that come back from the broker in the delivery report: those no
// retry can change drop the record with the error line, the others keep the
// record for the next send pass. The record after each one arrives.
TEST_F(KafkaClientTest, BrokerRefusalForGoodDropsTheRecordOtherErrorsRetryIt) {
  struct Case {
    RdKafka::ErrorCode code;
    bool dropped;
    const char* why;
  };
  const Case cases[] = {
      {RdKafka::ERR_MSG_SIZE_TOO_LARGE, true, "over the broker's message limit"},
      {RdKafka::ERR_INVALID_RECORD, true, "refused by the broker's record validation"},
      {RdKafka::ERR_INVALID_MSG, true, "a corrupt record"},
      {RdKafka::ERR_REQUEST_TIMED_OUT, false, "a time-out can heal"},
      {RdKafka::ERR_NOT_ENOUGH_REPLICAS, false, "so can missing replicas"},
  };
  KafkaTestBroker broker(1, {{"metrics", 1}});
  fs::create_directories(m_cache);
  // A send pass every second: a refused record whose report came after two
  // passes would be produced again, that time without the refusal, and
  // arrive; no busy machine delays a report on loopback by two seconds.
  auto client = Start(broker, {100ms, 1s, 1, 100ms}, TestOptions(m_cache));
  client->DataStreamingConfigChanged(Continuous());
  ASSERT_TRUE(WaitUntil([&] { return client->getKafkaConnectionState(); }, 10s));
  TestSupport::LogCapture capture(debug);

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    broker.ProduceErrors(1, static_cast<int>(c.code));
    const int refused = ++n;
    const Records first(std::vector<json>{Record(refused)});
    client->SerializeObjectToStream("metrics", &first, OBSERVED);
    ASSERT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 0; }, 20s));
    const int next = ++n;
    const Records second(std::vector<json>{Record(next)});
    client->SerializeObjectToStream("metrics", &second, OBSERVED);
    ASSERT_TRUE(WaitUntil([&] { return client->QueuedMessageCount() == 0; }, 20s));

    const auto payloads = Payloads(Consume(broker.Bootstrap(), "metrics", 1, 15s, 300ms));
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), Produced(refused)), c.dropped ? 0 : 1);
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), Produced(next)), 1);
    EXPECT_EQ(capture.Count(error, Dropped(RdKafka::err2str(c.code), "CPU", Produced(refused).size())),
              c.dropped ? 1u : 0u);
  }
  client->Close();
}

// However many distinct problems pile up between two heartbeats, the next
// one goes out with the newest hundred texts, in byte order, and the count of
// the others, far under the producer's message limit.
TEST_F(KafkaClientTest, HeartbeatAfterTenThousandDistinctWarningsCarriesTheNewestHundred) {
  KafkaTestBroker broker(1, {{"metrics", 1}, {"heartbeat", 1}});
  fs::create_directories(m_cache);
  auto client = Start(broker, SendThreadTiming{}, TestOptions(m_cache));
  client->RegisterTopic("heartbeat");
  TestSupport::LogCapture capture(warning);
  Common::Logging::Log::Get().ClearErrors();

  auto text = [](int i) {
    char number[16];
    std::snprintf(number, sizeof(number), "%05d", i);
    return "Unable to read the mount " + std::string(number) + ": " + std::string(300, 'm');
  };
  for (int i = 0; i < 10000; ++i) {
    Common::Logging::Log::Get()(warning) << text(i);
  }
  const json heartbeat = HeartbeatThroughTheBroker(*client, broker);
  const auto errors = heartbeat.value("errors", json::array());
  ASSERT_EQ(errors.size(), 101u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(errors[i], text(9900 + i).substr(0, 255)) << i;
  }
  EXPECT_EQ(errors[100], "Warning and error texts left out of this heartbeat: 9900");
  EXPECT_EQ(heartbeat.value("state", ""), "error");
  EXPECT_LT(heartbeat.dump().size(), 100000u) << "a tenth of the default message limit";
  client->Close();
}

}  // namespace
