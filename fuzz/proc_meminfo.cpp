// Fuzz target: /proc/meminfo through its key/value reader and the byte
// conversion, which throws only std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/Math/Math.h"
#include "common/logging/Log.h"
#include "system/linux/proc/ProcMemInfo.h"

using System::Proc::ProcMemInfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Common::Logging::Log::Get().SetSeverityLevel(Common::Logging::fatal);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ProcMemInfo meminfo("/proc/meminfo");
  meminfo.ParseText(text);
  for (const auto& [key, value] : meminfo.GetValues()) {
    std::uint64_t bytes = 0;
    try {
      bytes = meminfo.getValueInBytes(key);
    } catch (const std::runtime_error&) {
      continue;
    }
    if (bytes != Common::Math::StringToUint64(value) * System::Proc::KB_TO_BYTES) {
      __builtin_trap();
    }
  }
  try {
    meminfo.getValueInBytes("MemTotal");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
