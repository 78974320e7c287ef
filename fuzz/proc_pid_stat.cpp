// Fuzz target: the /proc/<pid>/stat parser, alone and inside the per-process
// rule with sound status and statm texts.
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
  ProcPidStats alone;
  bool parsed = false;
  try {
    parsed = ProcPidStat::ParseStat(text, alone);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  // A refused line leaves the record untouched; an accepted one has the
  // command's parentheses.
  if (!parsed && (alone.utime != 0 || alone.stime != 0 || alone.startTime != 0)) {
    __builtin_trap();
  }
  const std::size_t open = text.find('(');
  if (parsed && (open == std::string::npos || text.rfind(')') < open)) {
    __builtin_trap();
  }
  ProcPidStats whole;
  const bool kept = ProcPidStat::ParseProcess("/proc/1", "Pid:\t1\nName:\tx\n", text, "1 2 3\n", whole);
  if (kept != (parsed && !text.empty())) {
    __builtin_trap();
  }
  if (kept && (whole.utime != alone.utime || whole.stime != alone.stime || whole.startTime != alone.startTime ||
               whole.pid != 1 || whole.share != 3)) {
    __builtin_trap();
  }
  return 0;
}
