#pragma once

#include <string>

namespace Common::Azure {

inline const std::string OPTIONS = "?api-version=2017-04-02&format=text";
inline const std::string META_DATA_VIRTUAL_MACHINE_TYPE_PATH = "/metadata/instance/compute/vmSize";
inline const std::string META_DATA_VIRTUAL_MACHINE_ID_PATH = "/metadata/instance/compute/vmId";
inline const std::string META_DATA_VIRTUAL_MACHINE_LOCATION_PATH = "/metadata/instance/compute/location";

// Questions to the Azure instance metadata service ("Metadata: true" on
// every request), one fresh HTTP exchange each. A failed exchange gives the
// empty text (with a debug line); nothing throws.
class MetaData {
 public:
  std::string GetVirtualMachineType() const;
  std::string GetVirtualMachineID() const;
  std::string GetVirtualMachineLocation() const;
  // The identifier is not empty.
  bool IsAzureVirtualMachine() const;
};

}  // namespace Common::Azure
