// Fuzz target: crictl's container list as the container property group
// reads it; only the JSON library's errors may leave the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "system/linux/groups/ContainerPropertyGroup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  System::Groups::ContainerListing listing;
  std::size_t count = 0;
  const auto failure = FuzzSupport::CallAllowing<nlohmann::json::exception>(
      [&] { count = System::Groups::ReadCrictlContainers(text, listing); });
  if (failure) {
    return 0;
  }
  // Elements without an id are skipped, never listed under the empty one.
  if (listing.size() > count || listing.count("") != 0) {
    __builtin_trap();
  }
  return 0;
}
