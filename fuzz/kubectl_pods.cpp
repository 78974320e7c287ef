// Fuzz target: the Kubernetes tool's pod list, as the pod metadata source
// reads it (which must swallow every error of the document) and as the
// container property group reads it (which may raise only the JSON library's
// errors).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "system/linux/groups/ContainerPropertyGroup.h"
#include "system/linux/pods/PodMetaDataFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);

  System::Pod::PodMetaDataFactory factory;
  factory.SetPodMetadataText(text);
  factory.ProcessPodMetadata();
  for (const auto& [key, pod] : factory.GetAllPods()) {
    // Keys are uids or hashes without hyphens, and each record knows its key.
    if (key.empty() || key.find('-') != std::string::npos || pod.GetId() != key) {
      __builtin_trap();
    }
  }

  System::Groups::ContainerListing listing;
  std::size_t count = 0;
  const auto failure = FuzzSupport::CallAllowing<nlohmann::json::exception>(
      [&] { count = System::Groups::ReadKubectlContainers(text, listing); });
  if (!failure && listing.size() > count) {
    __builtin_trap();
  }
  return 0;
}
