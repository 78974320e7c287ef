/*
 * Reads the wall and steady clocks, with optional replacement functions kept in one process-wide
 * Overrides object that tests set and reset. An empty function falls through to the real clock.
 * InterruptibleSleep waits in short steps on the real steady clock, not on SteadyNow, and an
 * atomic flag can cut it short.
 */
#include "common/utils/Clock.h"

#include <algorithm>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Common::Utils::Clock {

namespace {
// A function-local static is built on first use, so clock reads made during static initialisation
// still find it.
Overrides& Current() {
  static Overrides overrides;
  return overrides;
}
}  // namespace

boost::posix_time::ptime UtcNow() {
  const auto& o = Current();
  if (o.utc) {
    return o.utc();
  }
  return boost::posix_time::microsec_clock::universal_time();
}

boost::posix_time::ptime LocalNow() {
  const auto& o = Current();
  if (o.local) {
    return o.local();
  }
  return boost::posix_time::microsec_clock::local_time();
}

std::chrono::steady_clock::time_point SteadyNow() {
  const auto& o = Current();
  if (o.steady) {
    return o.steady();
  }
  return std::chrono::steady_clock::now();
}

void SetOverrides(Overrides overrides) {
  Current() = std::move(overrides);
}

void ResetOverrides() {
  Current() = Overrides{};
}

bool UtcReplaced() {
  return static_cast<bool>(Current().utc);
}

bool InterruptibleSleep(std::chrono::milliseconds duration, const std::atomic<bool>* interrupt) {
  // std::this_thread::sleep_for resumes after EINTR on its own; the 100 ms
  // step bounds how late an interrupt is noticed.
  const auto end = std::chrono::steady_clock::now() + duration;
  // The flag is checked before the deadline, so a flag that is already set returns false even for
  // a zero duration. A 250 ms wait sleeps as 100, 100 and then 50 ms.
  for (;;) {
    if (interrupt != nullptr && interrupt->load()) {
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) {
      return true;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(100)));
  }
}

}  // namespace Common::Utils::Clock
