/*
 * Maps a UTC time to whole hours since the epoch and passes a call only when that hour differs
 * from the stored one.
 */
#include "common/utils/HourlyGate.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/utils/Clock.h"

namespace Common::Utils {

std::int64_t HourlyGate::HourOf(const boost::posix_time::ptime& utc) {
  static const boost::posix_time::ptime EPOCH(boost::gregorian::date(1970, 1, 1));
  const boost::posix_time::time_duration since = utc - EPOCH;
  // Floor, so that a time before the epoch still falls in its own hour.
  const std::int64_t seconds = since.total_seconds();
  // For -1 s this gives -((1 + 3599) / 3600) = -1, where plain division would give 0.
  return seconds >= 0 ? seconds / 3600 : -((-seconds + 3599) / 3600);
}

bool HourlyGate::Pass() {
  return PassHour(HourOf(Clock::UtcNow()));
}

bool HourlyGate::Pass(const boost::posix_time::ptime& utc) {
  return PassHour(HourOf(utc));
}

bool HourlyGate::PassHour(std::int64_t hour) {
  std::int64_t remembered = m_hour.load();
  while (remembered != hour) {
    // On failure remembered is reloaded; if another thread has just stored this same hour the loop
    // ends with false, so only one caller per hour gets true.
    if (m_hour.compare_exchange_weak(remembered, hour)) {
      return true;
    }
  }
  return false;
}

}  // namespace Common::Utils
