// Fuzz target: docker's and podman's tab-separated listing lines and the
// test for an error answer; neither may throw.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/groups/ContainerPropertyGroup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  System::Groups::OutputContainsError("docker ps", text, {"not found", "permission denied"});

  System::Groups::ContainerListing listing;
  const std::size_t count = System::Groups::ReadListingLines(text, listing);
  if (count > FuzzSupport::LineCount(text) || listing.size() > count) {
    __builtin_trap();
  }
  for (const auto& [id, container] : listing) {
    // Fields are whole: never empty, never holding a separator.
    for (const std::string* field : {&id, &container.name, &container.image}) {
      if (field->empty() || field->find_first_of("\t\n") != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
