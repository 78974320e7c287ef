// libFuzzer target: the cgroup v1 controller lookup over mount rows.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/utility/Utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Never throws; every entry is the prefix followed by a mount point field.
  const std::string prefix = "/prefix";
  const auto table = System::Utility::ParseCGroupLocations(FuzzSupport::Input(data, size), prefix);
  if (table.size() > 4) {
    __builtin_trap();
  }
  for (const auto& [type, location] : table) {
    if (location.size() <= prefix.size() || location.compare(0, prefix.size(), prefix) != 0 ||
        location.find_first_of(" \n", prefix.size()) != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
