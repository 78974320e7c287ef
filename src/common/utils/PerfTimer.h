#pragma once

#include <chrono>
#include <string>

#include "common/logging/SeverityLevels.h"

namespace Common::Utils {

// Logs, under a label, the time since the previous snapshot.
class PerfTimer {
 public:
  PerfTimer();
  explicit PerfTimer(Common::Logging::SeverityLevels severity);

  void setLogSeverity(Common::Logging::SeverityLevels severity) { m_severity = severity; }
  void snapshot(const std::string& label);

  // Clock of the timer; a test seam.
  using Now = std::chrono::system_clock::time_point (*)();
  static void SetNowFunction(Now now);

 private:
  std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> m_lastSnapshot;
  Common::Logging::SeverityLevels m_severity;
};

}  // namespace Common::Utils
