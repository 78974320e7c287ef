// libFuzzer target: the readers of cgroup files (cpu.stat, cpuacct.stat,
// memory.stat and usage, blkio throttle files) over the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/utility/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  // Only the conversion errors of std::stoull may leave a reader.
  FuzzSupport::CallAllowingConversionErrors([&] {
    const auto cpu = System::Utility::CPUDataFromText(text, text, 12345, 1000.0 / 300);
    if (cpu.size() < 2 || cpu[cpu.size() - 2].GetName() != "Busy" || cpu.back().GetName() != "Delta") {
      __builtin_trap();
    }
  });
  FuzzSupport::CallAllowingConversionErrors([&] {
    const auto memory = System::Utility::MemoryDataFromText(text, text, text);
    if (memory.size() < 2 || memory.back().GetName() != "Max_Usage") {
      __builtin_trap();
    }
  });
  FuzzSupport::CallAllowingConversionErrors([&] {
    for (const auto& [device, entries] : System::Utility::IODataFromText(text, text)) {
      if (device.size() < 3 || device.find(':') == std::string::npos || entries.empty()) {
        __builtin_trap();
      }
    }
  });
  return 0;
}
