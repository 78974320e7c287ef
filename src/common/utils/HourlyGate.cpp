#include "common/utils/HourlyGate.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/utils/Clock.h"

namespace Common::Utils {

bool HourlyGate::Pass() { return Pass(static_cast<int>(Clock::UtcNow().time_of_day().hours())); }

bool HourlyGate::Pass(int hourOfDay) {
  int remembered = m_hour.load();
  while (remembered != hourOfDay) {
    if (m_hour.compare_exchange_weak(remembered, hourOfDay)) {
      return true;
    }
  }
  return false;
}

}  // namespace Common::Utils
