#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace Common::Kafka {

enum class KafkaMessageState : std::uint8_t {
  READY = 0,    // waiting to be produced
  PENDING = 1,  // produced, no delivery report yet
  SENT = 2,     // delivered, cached or dropped; removed from the queue at the next clean-up
};

// One queued metric message. Its address is the opaque value of its produce
// calls, so a queued message never moves; all of its state is read and
// written on the send thread only (the delivery reports arrive there too).
class KafkaMessage {
 public:
  // Send passes at which a message may be found still PENDING before it is
  // made READY again.
  static constexpr std::uint8_t PENDING_PASSES_BEFORE_RETRY = 2;
  // Send passes that may try a message of a topic that is no longer
  // registered (the configuration names another metric topic now) before it
  // is dropped: an hour of passes, long enough for a broker to come back,
  // short enough that a topic the broker lacks does not hold it for good.
  // Counted in passes rather than time, so that passes which may not send
  // (an outage, the hours outside a streaming window) never put it off.
  static constexpr std::uint8_t UNREGISTERED_TOPIC_PASSES = 60;

  KafkaMessage(std::string topicName, std::string message, std::uint64_t triedPasses = 0)
      : m_topicName(std::move(topicName)),
        m_message(std::move(message)),
        m_triedPasses(static_cast<std::uint8_t>(std::min<std::uint64_t>(triedPasses, UNREGISTERED_TOPIC_PASSES))) {}

  KafkaMessageState getState() const { return m_state; }
  void setState(KafkaMessageState state) { m_state = state; }
  const std::string& getTopicName() const { return m_topicName; }
  const std::string& getMessage() const { return m_message; }
  std::uint8_t getPendingCount() const { return m_pendingCount; }
  // Send passes that have tried the message while its topic was not
  // registered; kept in the cache file with it.
  std::uint8_t getTriedPasses() const { return m_triedPasses; }
  // Counts one more such pass, unless the limit is reached: false then, and
  // the message is to be dropped instead of tried.
  bool countTriedPass() {
    if (m_triedPasses >= UNREGISTERED_TOPIC_PASSES) {
      return false;
    }
    ++m_triedPasses;
    return true;
  }

  // Counts one more send pass that found the message PENDING. At the second
  // such pass the message becomes READY again (count back to 0) and false is
  // returned; otherwise it stays PENDING and true is returned.
  bool stillPending();

  // Produce calls whose delivery report has not come back. librdkafka holds
  // the message's address until then, so the message must stay in the queue
  // while this is not zero.
  void ProduceStarted() { ++m_inFlight; }
  void ReportReceived() {
    if (m_inFlight > 0) {
      --m_inFlight;
    }
  }
  // The producer that held those calls is gone: no report will come.
  void ForgetInFlight() { m_inFlight = 0; }
  bool IsInFlight() const { return m_inFlight > 0; }

 private:
  std::string m_topicName;
  std::string m_message;
  KafkaMessageState m_state = KafkaMessageState::READY;
  std::uint8_t m_pendingCount = 0;
  std::uint8_t m_triedPasses = 0;
  std::uint32_t m_inFlight = 0;
};

}  // namespace Common::Kafka
