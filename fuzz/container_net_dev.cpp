// libFuzzer target: the net/dev rows of a container's tasks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/docker/Container.h"

// Only std::invalid_argument and std::out_of_range from converting a counter may leave the call;
// any other exception escapes and libFuzzer reports it as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  FuzzSupport::CallAllowingConversionErrors([&] {
    System::Docker::NetDevTotals totals{};
    const bool found = System::Docker::AddNetDevText(text, totals);
    // A row reported as found from text without a single ':' traps.
    if (found && text.find(':') == std::string::npos) {
      __builtin_trap();
    }
  });
  return 0;
}
