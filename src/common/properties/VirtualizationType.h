/*
 * Declares the virtualization types the property code can report, the text for each type, and the
 * conversion from a type to its text.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace Common::Properties {

// The values are fixed explicitly, so inserting a new type does not renumber the others; one byte
// holds them all.
enum class VirtualizationType : std::uint8_t {
  Unknown = 0,
  Physical = 1,
  VMwareGuest = 2,
  HyperVHost = 3,
  HyperVGuest = 4,
  KVMGuest = 5,
  XenGuest = 6,
  EC2 = 7,
  PowerKVMGuest = 8,
  PowerVMLPAR = 9,
  Azure = 10,
  Google = 11,
};

// Changing one of these texts changes what GetVirtualizationTypeString, and every log line built
// on it, reports for that type.
inline const std::string UNKNOWN_VIRTUALIZATION_TYPE = "Unknown";
inline const std::string PHYSICAL_VIRTUALIZATION_TYPE = "Physical";
inline const std::string VMWARE_GUEST = "VMware_Guest";
inline const std::string HYPERV_HOST = "Hyper-V_Host";
inline const std::string HYPERV_GUEST = "Hyper-V_Guest";
inline const std::string KVM_GUEST = "KVM_Guest";
inline const std::string XEN_GUEST = "Xen_Guest";
inline const std::string EC2_VIRTUALIZATION_TYPE = "AWS_EC2_Instance";
inline const std::string POWER_KVM_GUEST_VIRTUALIZATION_TYPE = "PowerKVM_Guest";
inline const std::string POWER_VM_LPAR_VIRTUALIZATION_TYPE = "PowerVM_LPAR";
inline const std::string AZURE_VIRTUALIZATION_TYPE = "Azure_Virtual_Machine";
inline const std::string GOOGLE_VIRTUALIZATION_TYPE = "Google_Virtual_Machine";

// The reported text of a type; a value outside the enumeration reads
// "Unknown".
std::string GetVirtualizationTypeString(VirtualizationType type);
std::ostream& operator<<(std::ostream& out, VirtualizationType type);

}  // namespace Common::Properties
