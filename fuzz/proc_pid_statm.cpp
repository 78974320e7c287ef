// Fuzz target: the /proc/<pid>/statm parser.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/logging/Log.h"
#include "system/linux/proc/ProcPidStat.h"

using System::Proc::ProcPidStat;
using System::Proc::ProcPidStats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Common::Logging::Log::Get().SetSeverityLevel(Common::Logging::fatal);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ProcPidStats record;
  bool parsed = false;
  try {
    parsed = ProcPidStat::ParseStatm(text, record);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  if (!parsed && record.share != 0) {
    __builtin_trap();
  }
  return 0;
}
