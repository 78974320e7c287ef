#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include <boost/date_time/posix_time/ptime.hpp>

namespace Common::Utils::Clock {

// The one clock seam of the agent: every "now" is read here, so that tests can
// put the agent at any point in time without sleeping.

// UTC now, microsecond resolution.
boost::posix_time::ptime UtcNow();
// Local time now (streaming window, user-name cache).
boost::posix_time::ptime LocalNow();
// Monotonic clock for waits and time-outs.
std::chrono::steady_clock::time_point SteadyNow();

struct Overrides {
  std::function<boost::posix_time::ptime()> utc;
  std::function<boost::posix_time::ptime()> local;
  std::function<std::chrono::steady_clock::time_point()> steady;
};
// Replaces the clocks whose function is set; an empty function keeps the
// system clock. Not thread-safe against concurrent reads: set before the
// threads that read the clock start.
void SetOverrides(Overrides overrides);
void ResetOverrides();
// True while UTC comes from a replacement. Such a clock may jump at any moment
// without notice, so a wait for a UTC time cannot be left to the system clock.
bool UtcReplaced();

// Sleeps for the duration in steps of at most 100 ms, resuming after signals,
// and returns early (false) once the interrupt flag is set.
bool InterruptibleSleep(std::chrono::milliseconds duration, const std::atomic<bool>* interrupt);

}  // namespace Common::Utils::Clock
