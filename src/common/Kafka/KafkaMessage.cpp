/*
 * Moves a message found still PENDING at its second send pass back to READY, with its count reset.
 */
#include "common/Kafka/KafkaMessage.h"

namespace Common::Kafka {

bool KafkaMessage::stillPending() {
  ++m_pendingCount;
  if (m_pendingCount >= PENDING_PASSES_BEFORE_RETRY) {
    m_state = KafkaMessageState::READY;
    m_pendingCount = 0;
    return false;
  }
  return true;
}

}  // namespace Common::Kafka
