// Fuzz target: the /proc/cpuinfo parser. It throws only the standard
// conversion errors of a siblings, cpu cores or timebase value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcCpuinfo.h"

using System::Proc::ProcCpuinfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  FuzzSupport::CallAllowingConversionErrors([&] {
    const ProcCpuinfo info = ProcCpuinfo::FromText(text);
    const std::size_t lines = FuzzSupport::LineCount(text);
    std::uint64_t coreLines = 0;
    for (const auto& entry : info.coreData()) {
      coreLines += entry.second;
    }
    if (info.count() > lines || coreLines > lines || info.sockets() != info.socketData().size() ||
        info.sockets() > lines) {
      __builtin_trap();
    }
    const std::uint32_t threads = info.threadsPerCore();
    if (threads == 0 || (threads != 1 && threads % 2 != 0)) {
      __builtin_trap();
    }
    std::string error = "x";
    const bool valid = info.validate(error);
    if (valid != (error == "x") || error.rfind("x", 0) != 0) {
      __builtin_trap();
    }
    // Without any count there is nothing to disagree about.
    if (info.count() == 0 && info.coresPerSocket() == 0 && info.coreData().empty() && !valid) {
      __builtin_trap();
    }
  });
  return 0;
}
