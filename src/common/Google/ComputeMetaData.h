#pragma once

#include <string>

namespace Common::Google {

inline const std::string COMPUTE_META_DATA_VIRTUAL_MACHINE_TYPE_PATH = "/computeMetadata/v1/instance/machine-type";
inline const std::string COMPUTE_META_DATA_VIRTUAL_MACHINE_ID_PATH = "/computeMetadata/v1/instance/id";
inline const std::string COMPUTE_META_DATA_VIRTUAL_MACHINE_ZONE_PATH = "/computeMetadata/v1/instance/zone";

// Questions to the Google Compute metadata server ("Metadata-Flavor: Google"
// and "Metadata: true" on every request), one fresh HTTP exchange each. A
// failed exchange gives the empty text (with a log line); nothing throws.
class ComputeMetaData {
 public:
  // The text after the last "/" of the answer (which names the type by its
  // full resource path).
  std::string GetVirtualMachineType() const;
  std::string GetVirtualMachineID() const;
  // The zone: the text after the last "/" of the answer.
  std::string GetVirtualMachineLocation() const;
  // The identifier is not empty.
  bool IsGoogleVirtualMachine() const;
};

}  // namespace Common::Google
