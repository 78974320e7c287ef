#pragma once

#include <string>

namespace RdKafka {
class Conf;
}

namespace Common::Kafka {

// The producer option that sets how often librdkafka reports its statistics.
inline constexpr const char* STATISTICS_INTERVAL_OPTION = "statistics.interval.ms";
// Sending is allowed only while the last statistics showed a broker up, and
// a send pass comes every 60 s: statistics rarer than that leave passes
// deciding on an old state.
inline constexpr long MAX_STATISTICS_INTERVAL_MS = 60000;

// Sets one user option from kafka.properties on the producer's global
// configuration. A value librdkafka refuses is logged as a warning and
// skipped. A statistics interval that would switch the statistics off (0) or
// make them rarer than the send pass is not applied either: without them
// nothing would ever be sent. The value in force before is kept, with a
// warning that names it.
void ApplyUserOption(RdKafka::Conf& global, const std::string& name, const std::string& value);

}  // namespace Common::Kafka
