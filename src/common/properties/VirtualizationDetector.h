#pragma once

#include <string>

#include "common/properties/VirtualizationType.h"

namespace Common::Properties {

// Hypervisor vendor signatures of CPUID leaf 0x40000000 (EBX, ECX, EDX).
inline const std::string CPUID_VMWARE_GUEST = "VMwareVMware";
inline const std::string CPUID_KVM_GUEST = "KVMKVMKVM";
inline const std::string CPUID_XEN_GUEST = "XenVMMXenVMM";
inline const std::string CPUID_HYPERV = "Microsoft Hv";

// The cloud tests: one metadata request each (two for none of them: Azure and
// Google ask for the instance identifier).
bool isEC2Instance();
bool isAzureVirtualMachine();
bool isGoogleVirtualMachine();

// Detection from CPUID and the cloud tests, run once by the constructor.
// Without the hypervisor-present bit nothing else is asked and the type stays
// Unknown; with it, a cloud answer decides before the vendor signature does.
class CpuIDVirtualizationDetector {
 public:
  CpuIDVirtualizationDetector();
  VirtualizationType GetVirtualizationType() const { return m_virtualizationType; }

  // Leaf 1, ECX bit 31.
  bool IsHypervisorPresent();
  // The twelve signature bytes: EBX, ECX, EDX, each lowest byte first, up to
  // the first zero byte.
  std::string BuildHypervisorName(std::uint32_t ebx, std::uint32_t ecx, std::uint32_t edx);
  // Leaf 0x40000000.
  std::string GetHypervisorName();
  // Leaf 0x40000003, EBX bit 0 (Hyper-V's partition privilege that marks the
  // root partition).
  bool IsHyperVHost();
  void Get();

 private:
  VirtualizationType m_virtualizationType;
};

// What the system property group reports: the CPUID detection, with an
// undecided outcome reported as Physical.
class VirtualizationDetector {
 public:
  VirtualizationDetector();
  VirtualizationType GetVirtualizationType() const { return m_virtualizationType; }

 private:
  VirtualizationType m_virtualizationType;
};

}  // namespace Common::Properties
