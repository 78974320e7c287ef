#pragma once

#include <atomic>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace RdKafka {
class Event;
}

namespace Common::Kafka {

// Receives librdkafka's errors, log lines, throttle notices and statistics,
// logs them and derives from the statistics whether a broker connection is
// up. Registered with the producer as "event_cb" through a thin adapter (see
// KafkaDeliveryReport). Statistics, errors and throttle notices arrive inside
// a poll on the send thread; log lines arrive on librdkafka's own threads and
// touch nothing but the logger.
class KafkaEvent {
 public:
  virtual ~KafkaEvent() = default;

  // Never throws: it runs inside a librdkafka callback.
  virtual void event_cb(RdKafka::Event& event) noexcept;

  // Takes the connection state and the message count from a statistics
  // document: up while any broker reports the state "UP".
  void processKafkaStatistics(const nlohmann::json& statistics);
  // The all-brokers-down error: down until the next statistics say otherwise.
  void markConnectionDown() { m_kafkaConnectionState.store(false); }

  bool getKafkaConnectionState() const { return m_kafkaConnectionState.load(); }
  std::uint64_t getMessageCount() const { return m_msgCount.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> m_kafkaConnectionState{false};
  std::atomic<std::uint64_t> m_msgCount{0};
};

}  // namespace Common::Kafka
