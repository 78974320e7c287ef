/*
 * Builds the heartbeat record's JSON. Error texts are capped in count and byte length as they
 * arrive, and logged errors are drained from the logger at each collection and decide the status.
 * Serialize appends one object stamped in UTC through a classic-locale facet.
 */
#include "common/HeartBeatBase.h"

#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/JsonText.h"

namespace Common {

std::string GetFormatedTime(const boost::posix_time::ptime& time) {
  std::ostringstream text;
  // The locale owns the facet.
  text.imbue(std::locale(std::locale::classic(), new boost::posix_time::time_facet("%Y-%m-%d %H:%M:%S UTC")));
  text << time;
  return text.str();
}

HeartBeatBase::HeartBeatBase() : m_startTime(Utils::Clock::UtcNow()) {}

void HeartBeatBase::AddErrorMessage(std::string text) {
  if (m_errorMessages.size() >= HEARTBEAT_MAX_ERRORS) {
    ++m_leftOutErrors;
    return;
  }
  // Never inside a character: a cut character would make the text invalid
  // UTF-8 where the original was valid.
  if (text.size() > HEARTBEAT_MAX_ERROR_LENGTH) {
    text.resize(Utils::Utf8Prefix(text, HEARTBEAT_MAX_ERROR_LENGTH).size());
  }
  m_errorMessages.push_back(std::move(text));
}

void HeartBeatBase::CollectLoggedErrors() {
  const auto collected = Logging::Log::Get().TakeErrors();
  for (const auto& text : collected.texts) {
    AddErrorMessage(text);
  }
  AddLeftOutErrors(collected.leftOut);
  // Error also holds when only a left-out count remains, e.g. 0 stored texts and 3 left out. Texts
  // added earlier and not yet cleared count as well.
  SetStatus(m_errorMessages.empty() && m_leftOutErrors == 0 ? HeartbeatStatus::Normal : HeartbeatStatus::Error);
}

void HeartBeatBase::Serialize(nlohmann::json& messages) const {
  const char* state = "error";
  if (m_status == HeartbeatStatus::Normal) {
    state = "normal";
  } else if (m_status == HeartbeatStatus::Stopped) {
    state = "stopped";
  }
  const auto now = Utils::Clock::UtcNow();
  // Drops the fractional part of the current time, e.g. 10:15:00.734 becomes 10:15:00; the start
  // time is formatted without this step.
  const boost::posix_time::ptime nowInSeconds(now.date(),
                                              boost::posix_time::seconds(now.time_of_day().total_seconds()));

  nlohmann::json heartbeat;
  heartbeat["hostname"] = m_hostname;
  heartbeat["os"] = m_osName;
  heartbeat["errors"] = m_errorMessages;
  if (m_leftOutErrors > 0) {
    // The count follows the stored texts as one more string, so "errors" may hold
    // HEARTBEAT_MAX_ERRORS + 1 entries, e.g. 100 texts and then the prefix plus "7".
    heartbeat["errors"].push_back(HEARTBEAT_LEFT_OUT_PREFIX + std::to_string(m_leftOutErrors));
  }
  heartbeat["state"] = state;
  heartbeat["timestamp"] = GetFormatedTime(nowInSeconds);
  heartbeat["start_time"] = GetFormatedTime(m_startTime);
  heartbeat["config"] = m_chosenConfig;
  heartbeat["heartbeat_interval"] = m_interval;
  heartbeat["version"] = m_version;
  // Set first so that "plugins" is an empty array, not null, when there are no plug-ins.
  heartbeat["plugins"] = nlohmann::json::array();
  for (const auto& plugin : m_plugins) {
    heartbeat["plugins"].push_back(plugin);
  }
  messages.push_back(std::move(heartbeat));
}

}  // namespace Common
