#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/utils/Clock.h"

namespace TestSupport {

// A manual clock installed on the clock seam for the lifetime of the object.
// UTC, local time (UTC plus an offset) and the steady clock advance together.
class ClockOverride {
 public:
  explicit ClockOverride(boost::posix_time::ptime utc,
                         boost::posix_time::time_duration localOffset = boost::posix_time::hours(0))
      : m_utc(utc), m_localOffset(localOffset) {
    Common::Utils::Clock::SetOverrides(
        {[this] { return Utc(); }, [this] { return Utc() + m_localOffset; }, [this] { return Steady(); }});
  }
  ~ClockOverride() { Common::Utils::Clock::ResetOverrides(); }
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

  boost::posix_time::ptime Utc() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_utc;
  }
  std::chrono::steady_clock::time_point Steady() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_steadyBase + std::chrono::microseconds((m_utc - m_start).total_microseconds());
  }
  void Set(boost::posix_time::ptime utc) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_utc = utc;
  }
  void Advance(boost::posix_time::time_duration by) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_utc += by;
  }

 private:
  mutable std::mutex m_mutex;
  boost::posix_time::ptime m_utc;
  const boost::posix_time::ptime m_start = m_utc;
  boost::posix_time::time_duration m_localOffset;
  std::chrono::steady_clock::time_point m_steadyBase = std::chrono::steady_clock::now();
};

// Hands out the given times one UTC read after the other (a group base reads
// the clock once per listed container or pod); the last one stays. Local
// time and the steady clock keep the system's.
class ScriptedClock {
 public:
  explicit ScriptedClock(boost::posix_time::ptime start) : m_start(start), m_last(start) {
    Common::Utils::Clock::SetOverrides({[this] { return Next(); }, nullptr, nullptr});
  }
  ~ScriptedClock() { Common::Utils::Clock::ResetOverrides(); }
  ScriptedClock(const ScriptedClock&) = delete;
  ScriptedClock& operator=(const ScriptedClock&) = delete;

  void Script(const std::vector<double>& secondsFromStart) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const double s : secondsFromStart) {
      m_times.push_back(m_start + boost::posix_time::milliseconds(static_cast<std::int64_t>(s * 1000 + 0.5)));
    }
  }

 private:
  boost::posix_time::ptime Next() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_times.empty()) {
      m_last = m_times.front();
      m_times.pop_front();
    }
    return m_last;
  }
  std::mutex m_mutex;
  const boost::posix_time::ptime m_start;
  std::deque<boost::posix_time::ptime> m_times;
  boost::posix_time::ptime m_last;
};

}  // namespace TestSupport
