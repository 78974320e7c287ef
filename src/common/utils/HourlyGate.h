#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace boost::posix_time {
class ptime;
}  // namespace boost::posix_time

namespace Common::Utils {

// Limits a repeated warning to once per UTC hour: it remembers the hour (as
// whole hours since the epoch, so the date counts) of the last warning it let
// through, starting at a value no hour has so that the first one always
// passes. Safe to share between threads.
class HourlyGate {
 public:
  static constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::min();

  // Whole UTC hours from the epoch to the time (the hour holding it).
  static std::int64_t HourOf(const boost::posix_time::ptime& utc);

  // True when the current UTC hour (clock seam) differs from the remembered
  // one; the hour is then remembered.
  bool Pass();
  // The same for the hour holding a given UTC time.
  bool Pass(const boost::posix_time::ptime& utc);
  // The remembered hour (HourOf), or NEVER before the first pass.
  std::int64_t RememberedHour() const { return m_hour.load(); }

 private:
  bool PassHour(std::int64_t hour);

  std::atomic<std::int64_t> m_hour{NEVER};
};

}  // namespace Common::Utils
