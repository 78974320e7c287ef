// Fuzz target: /proc/meminfo through its key/value reader and the byte
// conversion, which throws only std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "common/Math/Math.h"
#include "system/linux/proc/ProcMemInfo.h"

using System::Proc::ProcMemInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  ProcMemInfo meminfo("/proc/meminfo");
  // ParseText sits outside any allowing call, so an exception thrown here escapes as a crash.
  meminfo.ParseText(text);
  for (const auto& entry : meminfo.GetValues()) {
    std::uint64_t bytes = 0;
    // A true Failure means the value did not convert; that entry is skipped.
    if (FuzzSupport::CallAllowing<std::runtime_error>([&] { bytes = meminfo.getValueInBytes(entry.first); })) {
      continue;
    }
    // The bytes must be the entry's text read as a number times KB_TO_BYTES, so "2048" must give
    // 2048 * KB_TO_BYTES.
    if (bytes != Common::Math::StringToUint64(entry.second) * System::Proc::KB_TO_BYTES) {
      __builtin_trap();
    }
  }
  // The fuzzed text may lack MemTotal, so a std::runtime_error from this lookup is allowed.
  FuzzSupport::CallAllowing<std::runtime_error>([&] { meminfo.getValueInBytes("MemTotal"); });
  return 0;
}
