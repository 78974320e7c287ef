#pragma once

#include <algorithm>
#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/Diff.h"

namespace System::Groups {

// Clock ticks per second assumed when the system did not tell its rate.
inline constexpr double FALLBACK_TICK_RATE = 1000.0;

// The kernel documents that iowait may go down between two readings, so a
// smaller reading of a /proc/stat tick column is not always a wrapped
// counter. It is taken for a wrap only when the wrapped distance is one the
// counter could have covered in the interval; otherwise the counter went
// backwards and counts as no time, instead of billions of ticks.
inline std::uint64_t CounterAdvance(std::uint64_t previous, std::uint64_t current, std::uint64_t maxTicks) {
  const std::uint64_t advance = Common::Metrics::Diff::ComputeDiffRollover(previous, current);
  if (current < previous && advance > maxTicks) {
    return 0;
  }
  return advance;
}

// Ticks one processor's tick column can have advanced between two readings
// at most. The reading time jitters against the kernel's accounting, hence
// the factor 2; a configured interval longer than the measured one (a clock
// step) still leaves room for a real wrap. `tickRate` is the clock-tick rate
// (1 or less when unknown).
inline std::uint64_t MaxTicksPerCycle(boost::posix_time::time_duration actualInterval,
                                      boost::posix_time::time_duration configuredInterval, double tickRate) {
  const boost::posix_time::time_duration span = std::max(actualInterval, configuredInterval);
  const double seconds = std::max(static_cast<double>(span.total_microseconds()) / 1e6, 1.0);
  if (tickRate <= 1.0) {
    tickRate = FALLBACK_TICK_RATE;
  }
  return static_cast<std::uint64_t>(2.0 * seconds * tickRate);
}

}  // namespace System::Groups
