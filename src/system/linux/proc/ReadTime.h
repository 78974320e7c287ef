#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace System::Proc {

// When a counter reader last read its file, and how long before that it had
// read it, so that counters since boot become rates over the real interval.
class ReadTime {
 public:
  // Interval since the previous mark (zero for the first), then the read time
  // becomes now.
  void Mark();

  boost::posix_time::ptime GetLast() const { return m_last; }
  boost::posix_time::time_duration GetInterval() const { return m_interval; }

 private:
  boost::posix_time::ptime m_last;
  boost::posix_time::time_duration m_interval = boost::posix_time::seconds(0);
};

}  // namespace System::Proc
