/*
 * Logs the time between successive snapshot calls at the timer's own severity, reading time
 * through a replaceable clock function.
 */
#include "common/utils/PerfTimer.h"

#include "common/logging/Log.h"

namespace Common::Utils {

namespace {
std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }
PerfTimer::Now g_now = &SystemNow;
}  // namespace

// A null function restores the system clock, so g_now is never null when called.
void PerfTimer::SetNowFunction(Now now) { g_now = now != nullptr ? now : &SystemNow; }

PerfTimer::PerfTimer() : PerfTimer(Common::Logging::debug) {}

PerfTimer::PerfTimer(Common::Logging::SeverityLevels severity) : m_lastSnapshot(g_now()), m_severity(severity) {}

void PerfTimer::snapshot(const std::string& label) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(g_now());
  auto& log = Common::Logging::Log::Get();
  // Below the log's threshold nothing is written, but the snapshot time below still moves on.
  if (m_severity >= log.GetSeverityLevel()) {
    const long long elapsed = (now - m_lastSnapshot).count();
    // Under 1 ms whole microseconds are shown; 1500000 ns logs "1 milliseconds".
    if (elapsed < 1000000) {
      log(m_severity) << label << ": " << elapsed / 1000 << " microseconds";
    } else {
      log(m_severity) << label << ": " << elapsed / 1000000 << " milliseconds";
    }
  }
  m_lastSnapshot = now;
}

}  // namespace Common::Utils
