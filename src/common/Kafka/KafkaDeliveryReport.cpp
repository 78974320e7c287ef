#include "common/Kafka/KafkaDeliveryReport.h"

#include <librdkafka/rdkafkacpp.h>

#include "common/Kafka/KafkaMessage.h"
#include "common/Kafka/KafkaSendRules.h"
#include "common/logging/Log.h"

namespace Common::Kafka {

void KafkaDeliveryReport::dr_cb(RdKafka::Message& message) noexcept {
  try {
    auto* queued = static_cast<KafkaMessage*>(message.msg_opaque());
    m_reportCount.fetch_add(1, std::memory_order_relaxed);
    if (message.err() != RdKafka::ERR_NO_ERROR) {
      m_msgTimedOutCount.fetch_add(1, std::memory_order_relaxed);
      Logging::Log::Get()(Logging::debug)
          << "Error delivering message to topic " << message.topic_name() << ": " << RdKafka::err2str(message.err());
      if (IsRefusedForGood(message.err())) {
        // Producing it again would be refused again: it is dropped, and said
        // so once, also when an earlier produce call of it is reported too.
        if (queued == nullptr || queued->getState() != KafkaMessageState::SENT) {
          const std::string_view text(static_cast<const char*>(message.payload()), message.len());
          std::string group = GroupNameOf(text);
          if (group.empty()) {
            group = queued == nullptr ? HEARTBEAT_GROUP_TEXT : UNKNOWN_GROUP_TEXT;
          }
          Logging::Log::Get()(Logging::error)
              << RefusedForGoodLine(RdKafka::err2str(message.err()), message.topic_name(), group, message.len());
        }
        if (queued != nullptr) {
          queued->ReportReceived();
          queued->setState(KafkaMessageState::SENT);
        }
        return;
      }
      if (queued != nullptr) {
        queued->ReportReceived();
        // A message that was delivered by another produce call, or that went
        // to the cache or was dropped meanwhile, needs nothing more.
        if (queued->getState() != KafkaMessageState::SENT) {
          queued->setState(KafkaMessageState::READY);
        }
      }
      return;
    }
    m_msgDeliveredCount.fetch_add(1, std::memory_order_relaxed);
    if (queued != nullptr) {
      queued->ReportReceived();
      queued->setState(KafkaMessageState::SENT);
    }
  } catch (...) {
    // Nothing may unwind into librdkafka; the message's state is already
    // settled or stays as it was.
  }
}

}  // namespace Common::Kafka
