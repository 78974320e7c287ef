#pragma once

#include <atomic>
#include <cstdint>

namespace RdKafka {
class Message;
}

namespace Common::Kafka {

// Receives the outcome of every produced message (heartbeats included) and
// moves queued metric messages on: delivered ones to SENT, failed ones back to
// READY, except those that Kafka refuses for good (too large, malformed),
// which are dropped (SENT) with an error line. The client registers it with
// the producer as "dr_cb" through a thin adapter, so librdkafka's header stays
// out of this one; librdkafka calls it only inside a poll on the send thread.
class KafkaDeliveryReport {
 public:
  virtual ~KafkaDeliveryReport() = default;

  // Never throws: it runs inside a librdkafka callback.
  virtual void dr_cb(RdKafka::Message& message) noexcept;

  // Reports without error / with an error since the counts were last taken.
  std::uint64_t getMessageDeliveredCount() const { return m_msgDeliveredCount.load(std::memory_order_relaxed); }
  std::uint64_t getMessageTimedOutCount() const { return m_msgTimedOutCount.load(std::memory_order_relaxed); }
  // Reads a count and sets it back to 0 (the statistics lines).
  std::uint64_t takeMessageDeliveredCount() { return m_msgDeliveredCount.exchange(0, std::memory_order_relaxed); }
  std::uint64_t takeMessageTimedOutCount() { return m_msgTimedOutCount.exchange(0, std::memory_order_relaxed); }
  // Reports of any kind since construction; never set back.
  std::uint64_t getReportCount() const { return m_reportCount.load(std::memory_order_relaxed); }

 private:
  // Atomic only so that tests and other readers may look at them; they are
  // written on the send thread.
  std::atomic<std::uint64_t> m_msgDeliveredCount{0};
  std::atomic<std::uint64_t> m_msgTimedOutCount{0};
  std::atomic<std::uint64_t> m_reportCount{0};
};

}  // namespace Common::Kafka
