/*
 * Turns librdkafka events into the client's view of the connection. Statistics events are parsed
 * as JSON, and processKafkaStatistics sets the connection state and the message count from them.
 * An "all brokers down" error calls markConnectionDown. Every event type is logged. No exception
 * leaves event_cb, because it runs inside librdkafka.
 */
#include "common/Kafka/KafkaEvent.h"

#include <string>

#include <librdkafka/rdkafkacpp.h>
#include <nlohmann/json.hpp>

#include "common/logging/Log.h"
#include "common/utils/JsonText.h"

namespace Common::Kafka {

namespace {

// Names in librdkafka's statistics JSON that processKafkaStatistics reads; the others are ignored.
constexpr const char* BROKERS_KEY = "brokers";
constexpr const char* STATE_KEY = "state";
constexpr const char* BROKER_UP = "UP";
constexpr const char* MESSAGE_COUNT_KEY = "msg_cnt";

}  // namespace

void KafkaEvent::event_cb(RdKafka::Event& event) noexcept {
  try {
    auto& log = Logging::Log::Get();
    switch (event.type()) {
      case RdKafka::Event::EVENT_STATS: {
        // The statistics are applied before the optional fine line, so state and count update even
        // when that line is not kept.
        const auto statistics = Utils::ParseJson(event.str());
        processKafkaStatistics(statistics);
        // The check skips the costly indented dump whenever fine lines are dropped.
        if (log.Keeps(Logging::fine)) {
          log(Logging::fine) << "Kafka Statistics: " << Utils::DumpJson(statistics, 3) << "\n";
        }
        break;
      }
      case RdKafka::Event::EVENT_ERROR:
        if (event.err() == RdKafka::ERR__ALL_BROKERS_DOWN) {
          markConnectionDown();
        }
        log(Logging::info) << "Kafka Event (" << RdKafka::err2str(event.err()) << "): " << event.str();
        break;
      case RdKafka::Event::EVENT_LOG:
        log(Logging::info) << "Kafka LOG (" << static_cast<int>(event.severity()) << "): " << event.fac() << "-"
                           << event.str();
        break;
      case RdKafka::Event::EVENT_THROTTLE:
        log(Logging::debug) << "Kafka Throttle event: " << event.throttle_time() << " ms by " << event.broker_name()
                            << " id " << event.broker_id() << "\n";
        break;
      default:
        log(Logging::warning) << "Kafka UNKNOWN EVENT " << static_cast<int>(event.type()) << " ("
                              << RdKafka::err2str(event.err()) << "): " << event.str();
        break;
    }
  } catch (const std::exception& e) {
    // Statistics that do not parse leave the state as it was; nothing may
    // unwind into librdkafka.
    try {
      Logging::Log::Get()(Logging::debug) << "Kafka event could not be processed: " << e.what();
    } catch (...) {
    }
  } catch (...) {
  }
}

void KafkaEvent::processKafkaStatistics(const nlohmann::json& statistics) {
  // Down unless some broker object reports state "UP". A missing or non-object "brokers" counts as
  // down. For {"b1":{"state":"DOWN"},"b2":{"state":"UP"}} the loop skips b1 and stops at b2 with
  // up true.
  bool up = false;
  const auto brokers = statistics.find(BROKERS_KEY);
  if (brokers != statistics.end() && brokers->is_object()) {
    // Object members iterate in ascending order of their names.
    for (const auto& broker : brokers->items()) {
      const auto& value = broker.value();
      if (!value.is_object()) {
        continue;
      }
      const auto state = value.find(STATE_KEY);
      if (state != value.end() && state->is_string() && state->get_ref<const std::string&>() == BROKER_UP) {
        up = true;
        break;
      }
    }
  }
  // The info line is written only when the state changes from down to up, not on every statistics
  // event; going down writes no line here.
  if (up && !m_kafkaConnectionState.load()) {
    Logging::Log::Get()(Logging::info) << "The Kafka connection is up.";
  }
  m_kafkaConnectionState.store(up);

  // A missing or non-numeric "msg_cnt" stores 0 rather than keeping the last count.
  std::uint64_t count = 0;
  const auto messageCount = statistics.find(MESSAGE_COUNT_KEY);
  if (messageCount != statistics.end() && messageCount->is_number()) {
    count = messageCount->get<std::uint64_t>();
  }
  m_msgCount.store(count, std::memory_order_relaxed);
}

}  // namespace Common::Kafka
