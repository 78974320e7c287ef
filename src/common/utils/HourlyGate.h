#pragma once

#include <atomic>

namespace Common::Utils {

// Limits a repeated warning to once per UTC hour: it remembers the hour of
// the day (0-23) of the last warning it let through, starting at 25 so that
// the first one always passes. Safe to share between threads.
class HourlyGate {
 public:
  static constexpr int INITIAL_HOUR = 25;

  // True when the current UTC hour (clock seam) differs from the remembered
  // one; the hour is then remembered.
  bool Pass();
  // The same for a given hour of the day.
  bool Pass(int hourOfDay);
  int RememberedHour() const { return m_hour.load(); }

 private:
  std::atomic<int> m_hour{INITIAL_HOUR};
};

}  // namespace Common::Utils
