#pragma once

#include <cstdint>

namespace System::Proc {

// Converts kernel clock ticks (USER_HZ, the unit of the CPU times in
// /proc/stat and /proc/<pid>/stat) into milliseconds. The rate is asked once,
// at construction; when the system cannot tell it, ticks pass unchanged.
class ProcTimeConverter {
 public:
  ProcTimeConverter();
  ~ProcTimeConverter() = default;

  double convertToMilliseconds(std::uint64_t ticks) const {
    return static_cast<double>(ticks) * m_millisecond_conversion_factor;
  }
  // Clock ticks per second, or 1 when the query failed.
  double getConversionFactor() const { return m_conversion_factor; }
  // Milliseconds per clock tick, or 1 when the query failed.
  double getMillisecondConversionFactor() const { return m_millisecond_conversion_factor; }

  // The clock-tick rate query, sysconf(_SC_CLK_TCK) by default; a test seam
  // (null restores the default). Negative means the query failed.
  using TickRateFunction = long (*)();
  static void SetTickRateFunction(TickRateFunction function);

 private:
  double m_conversion_factor = 1;
  double m_millisecond_conversion_factor = 1;
};

}  // namespace System::Proc
