#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Config/Collection/DataStreamingConfig.h"
#include "common/Kafka/KafkaClient.h"
#include "common/MetricGroupScheduler.h"
#include "common/metrics/MetricGroup.h"
#include "peers/Peers.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace TestSupport {

// The road of a group's records in one process: the scheduler runs the
// groups, hands their records to the real Kafka client, whose send thread
// produces them to a one-broker test cluster; a real consumer reads them back.
// Peer tests that follow records from a group to the broker build on it and
// keep only their host tree, their groups and what they assert.
class SchedulerKafkaRun {
 public:
  // Starts the test broker with the topic (one partition) and a client that
  // streams continuously under the given id. The client takes statistics
  // every 100 ms and makes a send pass every second instead of the agent's
  // 20 s and 60 s; its cache directory is a temporary one of its own. A
  // message whose delivery report has not come within two passes is produced
  // again, on purpose: passes a second apart keep that for reports more than
  // two seconds late, which a busy machine does not make of a broker on
  // loopback, so that each record arrives once.
  SchedulerKafkaRun(const std::string& topic, const std::string& guid)
      : m_topic(topic),
        m_broker(1, {{topic, 1}}),
        m_client(std::make_shared<Common::Kafka::KafkaClient>(
            Common::Kafka::KafkaClient::Options{{"statistics.interval.ms", "100"},
                                                {"queue.buffering.max.ms", "10"},
                                                {Common::Kafka::DARNU_DATA_BUFFER, CacheDir().string()}},
            Common::Kafka::SendThreadTiming{std::chrono::milliseconds(200), std::chrono::milliseconds(100), 10,
                                            std::chrono::milliseconds(600)})),
        m_scheduler(m_client, &m_interrupt) {
    m_client->SetGUID(guid);
    m_client->Connect(m_broker.Bootstrap());
    m_client->RegisterTopic(topic);
    m_client->DataStreamingConfigChanged(Common::Config::Collection::DataStreamingConfig(
        Common::Config::Collection::DataStreamingType::CONTINUOUS, "Continuous", 0, 0));
  }
  SchedulerKafkaRun(const SchedulerKafkaRun&) = delete;
  SchedulerKafkaRun& operator=(const SchedulerKafkaRun&) = delete;

  const std::string& Bootstrap() const { return m_broker.Bootstrap(); }

  // Waits until the client knows its broker is up, then hands the groups to
  // the scheduler and starts it: a send pass that runs before the client has
  // seen the broker drops what is queued, as the agent does without a data
  // buffer, and on a busy machine the first pass can come before that.
  void Start(const std::vector<std::shared_ptr<Common::Metrics::MetricGroup>>& groups) {
    if (!WaitFor([this] { return m_client->getKafkaConnectionState(); }, std::chrono::seconds(30))) {
      throw std::runtime_error("the Kafka client did not see the test broker come up");
    }
    for (const auto& group : groups) {
      m_scheduler.AddMetricGroup(group);
    }
    m_scheduler.Start();
  }

  // Stops the scheduler, then closes the client. A run that a failed
  // assertion left running is stopped the same way on destruction.
  void Stop() {
    m_scheduler.Stop();
    m_client->Close();
  }

  // Reads the topic from its start until `count` records have arrived or
  // `timeout` has passed.
  std::vector<TestPeers::KafkaRecord> Consume(std::size_t count, std::chrono::milliseconds timeout) const {
    return TestPeers::ConsumeRecords(Bootstrap(), m_topic, count, timeout);
  }

  // Reads the whole topic again and again until what it holds satisfies
  // `done` or `timeout` has passed; returns the last reading.
  std::vector<TestPeers::KafkaRecord> ConsumeUntil(
      const std::function<bool(const std::vector<TestPeers::KafkaRecord>&)>& done,
      std::chrono::milliseconds timeout) const {
    std::vector<TestPeers::KafkaRecord> records;
    WaitFor(
        [&] {
          records = Consume(std::numeric_limits<std::size_t>::max(), std::chrono::seconds(1));
          return done(records);
        },
        timeout, std::chrono::milliseconds(0));
    return records;
  }

  // The record names ("groupName") of the records read.
  static std::set<std::string> Names(const std::vector<TestPeers::KafkaRecord>& records) {
    std::set<std::string> names;
    for (const auto& record : records) {
      names.insert(nlohmann::json::parse(record.payload)["groupName"].get<std::string>());
    }
    return names;
  }

  // Reads the topic until its records bear exactly the given names or
  // `timeout` has passed; returns the last reading.
  std::vector<TestPeers::KafkaRecord> ConsumeUntilNames(const std::set<std::string>& names,
                                                        std::chrono::milliseconds timeout) const {
    return ConsumeUntil([&](const auto& records) { return Names(records) == names; }, timeout);
  }

 private:
  std::filesystem::path CacheDir() const {
    const auto cache = m_cacheParent.path() / "cache";
    std::filesystem::create_directories(cache);
    return cache;
  }

  // Declared in the order they are needed: the scheduler goes first on
  // destruction (waiting for its tasks), then the client, then the broker.
  TempDir m_cacheParent;
  std::string m_topic;
  TestPeers::KafkaTestBroker m_broker;
  std::shared_ptr<Common::Kafka::KafkaClient> m_client;
  std::atomic<bool> m_interrupt{false};
  Common::MetricGroupScheduler m_scheduler;
};

}  // namespace TestSupport
