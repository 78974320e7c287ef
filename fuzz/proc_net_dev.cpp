// libFuzzer target: the /proc/<pid>/net/dev parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcNetDev.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bad lines are logged and dropped: parsing never throws.
  System::Proc::ProcNetDev reader("/proc/1/net/dev");
  reader.Parse(FuzzSupport::Input(data, size));
  for (const auto& [name, counters] : reader.GetAllData()) {
    if (counters.size() != System::Proc::ProcNetDev::COUNTER_COUNT || name.find_first_of(":\n") != std::string::npos ||
        (!name.empty() && (name.front() == ' ' || name.back() == ' ' || name.front() == '\t' || name.back() == '\t'))) {
      __builtin_trap();
    }
  }
  return 0;
}
