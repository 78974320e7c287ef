// Fuzz target: the /proc/<pid>/io parser. It throws nothing: a bad value is
// logged and drops every counter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/logging/Log.h"
#include "system/linux/proc/ProcPidIO.h"

using System::Proc::ProcPidIO;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Common::Logging::Log::Get().SetSeverityLevel(Common::Logging::fatal);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ProcPidIO reader("/proc", 1);
  reader.Parse(text);
  std::size_t lines = 1;
  for (const char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  if (reader.GetData().size() > lines) {
    __builtin_trap();
  }
  for (const auto& [name, value] : reader.GetData()) {
    if (name.empty() || name.find(':') != std::string::npos || name.find('\n') != std::string::npos ||
        reader.GetValue(name) != value) {
      __builtin_trap();
    }
  }
  return 0;
}
