// Fuzz target: /proc/vmstat through its key/value reader and the counter
// conversions, which throw only std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcMemInfo.h"
#include "system/linux/proc/ProcVmStat.h"

using System::Proc::ProcVmStat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  ProcVmStat vmstat("/proc/vmstat");
  vmstat.ParseText(text);
  for (const auto& entry : vmstat.GetValues()) {
    std::uint64_t value = 0;
    // A key whose value getValue rejects with std::runtime_error is skipped. Any other key's byte
    // value must equal its counter times KB_TO_BYTES.
    if (FuzzSupport::CallAllowing<std::runtime_error>([&] { value = vmstat.getValue(entry.first); })) {
      continue;
    }
    if (vmstat.getKBValueInBytes(entry.first) != value * System::Proc::KB_TO_BYTES) {
      __builtin_trap();
    }
  }
  // Parsing text that is passed in, with no file read, must leave the last read time unset.
  if (!vmstat.GetLastReadTime().is_not_a_date_time()) {
    __builtin_trap();
  }
  return 0;
}
