/*
 * Maps each virtualization type to the text it is reported and logged as.
 */
#include "common/properties/VirtualizationType.h"

namespace Common::Properties {

std::string GetVirtualizationTypeString(VirtualizationType type) {
  // Every enumerator has a case, so the return after the switch is reached only for a value cast
  // from a number outside 0 to 11, which reads as "Unknown".
  switch (type) {
    case VirtualizationType::Unknown:
      return UNKNOWN_VIRTUALIZATION_TYPE;
    case VirtualizationType::Physical:
      return PHYSICAL_VIRTUALIZATION_TYPE;
    case VirtualizationType::VMwareGuest:
      return VMWARE_GUEST;
    case VirtualizationType::HyperVHost:
      return HYPERV_HOST;
    case VirtualizationType::HyperVGuest:
      return HYPERV_GUEST;
    case VirtualizationType::KVMGuest:
      return KVM_GUEST;
    case VirtualizationType::XenGuest:
      return XEN_GUEST;
    case VirtualizationType::EC2:
      return EC2_VIRTUALIZATION_TYPE;
    case VirtualizationType::PowerKVMGuest:
      return POWER_KVM_GUEST_VIRTUALIZATION_TYPE;
    case VirtualizationType::PowerVMLPAR:
      return POWER_VM_LPAR_VIRTUALIZATION_TYPE;
    case VirtualizationType::Azure:
      return AZURE_VIRTUALIZATION_TYPE;
    case VirtualizationType::Google:
      return GOOGLE_VIRTUALIZATION_TYPE;
  }
  return UNKNOWN_VIRTUALIZATION_TYPE;
}

std::ostream& operator<<(std::ostream& out, VirtualizationType type) {
  // Log lines that stream a type, as the detectors do, print this text rather than the number.
  return out << GetVirtualizationTypeString(type);
}

}  // namespace Common::Properties
