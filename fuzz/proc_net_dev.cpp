// libFuzzer target: the /proc/<pid>/net/dev parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/logging/Log.h"
#include "system/linux/proc/ProcNetDev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Common::Logging::Log::Get().SetSeverityLevel(Common::Logging::fatal);
    return true;
  }();
  (void)quiet;
  // Bad lines are logged and dropped: parsing never throws.
  System::Proc::ProcNetDev reader("/proc/1/net/dev");
  reader.Parse(std::string(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, counters] : reader.GetAllData()) {
    if (counters.size() != System::Proc::ProcNetDev::COUNTER_COUNT || name.find_first_of(":\n") != std::string::npos ||
        (!name.empty() && (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t'))) {
      __builtin_trap();
    }
  }
  return 0;
}
