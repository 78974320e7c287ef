// Fuzz target: the /proc/<pid>/status parser.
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
  try {
    ProcPidStat::ParseStatus(text, record);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
  // The command is a piece of one row of the text, never starting with a
  // blank or tab.
  if (record.command.find('\n') != std::string::npos || text.find(record.command) == std::string::npos) {
    __builtin_trap();
  }
  if (!record.command.empty() && (record.command[0] == ' ' || record.command[0] == '\t')) {
    __builtin_trap();
  }
  return 0;
}
