// Fuzz target: the /proc/<pid>/io parser. It throws nothing: a bad value is
// logged and drops every counter.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcPidIO.h"

using System::Proc::ProcPidIO;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  ProcPidIO reader("/proc", 1);
  reader.Parse(text);
  const std::size_t lines = FuzzSupport::LineCount(text);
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
