#include "common/Kafka/KafkaUserOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <librdkafka/rdkafkacpp.h>

#include "common/Config/SecretOptions.h"
#include "common/logging/Log.h"
#include "common/utils/JsonText.h"

namespace Common::Kafka {

namespace {

using Logging::Log;

// librdkafka's reason for a refused value may quote the value; a secret one
// must not reach the log (nor, through the warning, the heartbeat).
std::string MaskedReason(const std::string& name, const std::string& value, std::string reason) {
  if (!Config::IsSecretOptionName(name) || value.empty()) {
    return reason;
  }
  for (auto at = reason.find(value); at != std::string::npos; at = reason.find(value, at)) {
    reason.replace(at, value.size(), Config::MASKED_SECRET_VALUE);
    at += std::strlen(Config::MASKED_SECRET_VALUE);
  }
  return reason;
}

// The interval librdkafka holds, as it writes it back; -1 when it cannot be
// read as a whole number.
long HeldInterval(const RdKafka::Conf& global) {
  std::string text;
  if (global.get(STATISTICS_INTERVAL_OPTION, text) != RdKafka::Conf::CONF_OK || text.empty()) {
    return -1;
  }
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0' ? value : -1;
}

}  // namespace

void ApplyUserOption(RdKafka::Conf& global, const std::string& name, const std::string& value) {
  Log::Get()(Logging::debug) << "Adding user defined Kafka setting. " << name << ": "
                             << Config::MaskSecretOption(name, value);
  const bool statistics = name == STATISTICS_INTERVAL_OPTION;
  std::string kept;
  if (statistics && global.get(STATISTICS_INTERVAL_OPTION, kept) != RdKafka::Conf::CONF_OK) {
    kept.clear();
  }

  std::string errstr;
  if (global.set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
    Log::Get()(Logging::warning) << "Failed to set the Kafka configuration property: " << name
                                 << " Reason: " << MaskedReason(name, value, errstr);
    return;
  }
  if (!statistics || kept.empty()) {
    return;
  }
  // Judged by the number librdkafka took from the text, whatever its form.
  const long held = HeldInterval(global);
  if (held > 0 && held <= MAX_STATISTICS_INTERVAL_MS) {
    return;
  }
  errstr.clear();
  global.set(STATISTICS_INTERVAL_OPTION, kept, errstr);
  auto line = Log::Get()(Logging::warning);
  line << "The Kafka configuration property " << name << " is not set to " << Utils::QuoteOutsideText(value)
       << ": sending depends on the statistics showing a broker up, and ";
  if (held == 0) {
    line << "it would switch them off.";
  } else {
    line << "it would make them rarer than the send pass every " << MAX_STATISTICS_INTERVAL_MS << " ms.";
  }
  line << " The value " << kept << " is kept.";
}

}  // namespace Common::Kafka
