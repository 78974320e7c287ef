/*
 * Records the UTC time of each mark and the gap since the previous mark.
 */
#include "system/linux/proc/ReadTime.h"

#include "common/utils/Clock.h"

namespace System::Proc {

void ReadTime::Mark() {
  const boost::posix_time::ptime now = Common::Utils::Clock::UtcNow();
  // m_last starts as not-a-date-time, so the first mark gives zero.
  m_interval = m_last.is_not_a_date_time() ? boost::posix_time::seconds(0) : now - m_last;
  m_last = now;
}

}  // namespace System::Proc
