/*
 * Keeps the clock-tick query behind a file-level function pointer, which each ProcTimeConverter
 * construction calls once.
 */
#include "system/linux/proc/ProcTimeConverter.h"

#include <unistd.h>

#include "common/logging/Log.h"

namespace System::Proc {

namespace {
long SystemTickRate() {
  return ::sysconf(_SC_CLK_TCK);
}
ProcTimeConverter::TickRateFunction g_tickRate = &SystemTickRate;
}  // namespace

void ProcTimeConverter::SetTickRateFunction(TickRateFunction function) {
  g_tickRate = function != nullptr ? function : &SystemTickRate;
}

ProcTimeConverter::ProcTimeConverter() {
  const long rate = g_tickRate();
  m_conversion_factor = static_cast<double>(rate);
  if (rate < 0) {
    Common::Logging::Log::Get()(Common::Logging::error) << "sysconf() call for _SC_CLK_TCK failed";
    m_conversion_factor = 1;
    return;
  }
  Common::Logging::Log::Get()(Common::Logging::debug) << "USER_HZ value: " << m_conversion_factor;
  // Milliseconds per tick: a rate of 100 gives 1 / (100 / 1000) = 10. On a failed query, both
  // factors stay at 1.
  m_millisecond_conversion_factor = 1 / (m_conversion_factor / 1000);
}

}  // namespace System::Proc
