/*
 * Decides what virtualization, if any, the machine runs under. CpuIDVirtualizationDetector::Get,
 * run by the constructor, first checks the CPUID hypervisor-present bit. It then asks the EC2,
 * Azure and Google metadata tests in that order, and only after that compares the CPUID vendor
 * signature with the known ones. Hyper-V is split into host and guest by a further leaf.
 * VirtualizationDetector wraps that result and reports Unknown as Physical.
 */
#include "common/properties/VirtualizationDetector.h"

#include "common/Azure/MetaData.h"
#include "common/EC2/InstanceMetaData.h"
#include "common/Google/ComputeMetaData.h"
#include "common/logging/Log.h"
#include "common/properties/CpuID.h"

namespace Common::Properties {

namespace {

using Common::Logging::debug;
using Common::Logging::Log;

// Leaf 1 carries the hypervisor-present flag in ECX bit 31, and leaf 0x40000000 carries the vendor
// signature in EBX, ECX and EDX.
constexpr std::uint32_t LEAF_FEATURES = 0x1;
constexpr std::uint32_t LEAF_HYPERVISOR_VENDOR = 0x40000000;
constexpr std::uint32_t LEAF_HYPERV_FEATURES = 0x40000003;
constexpr std::uint32_t HYPERVISOR_PRESENT_BIT = 31;
constexpr std::uint32_t HYPERV_HOST_BIT = 0;

}  // namespace

// Each test builds a fresh metadata object per call.
bool isEC2Instance() {
  return Common::EC2::InstanceMetaData().GetIsEC2Instance();
}

bool isAzureVirtualMachine() {
  return Common::Azure::MetaData().IsAzureVirtualMachine();
}

bool isGoogleVirtualMachine() {
  return Common::Google::ComputeMetaData().IsGoogleVirtualMachine();
}

CpuIDVirtualizationDetector::CpuIDVirtualizationDetector() : m_virtualizationType(VirtualizationType::Unknown) {
  Get();
}

bool CpuIDVirtualizationDetector::IsHypervisorPresent() {
  CpuID cpuid;
  cpuid.Get(LEAF_FEATURES, 0);
  const bool present = cpuid.IsBitSet(CpuIDRegister::ecx, HYPERVISOR_PRESENT_BIT);
  Log::Get()(debug) << "Hypervisor present bit: " << (present ? 1 : 0);
  return present;
}

std::string CpuIDVirtualizationDetector::BuildHypervisorName(std::uint32_t ebx, std::uint32_t ecx, std::uint32_t edx) {
  std::string name;
  for (const std::uint32_t reg : {ebx, ecx, edx}) {
    // Bytes are taken lowest first: "KVMKVMKVM" fills EBX and ECX and only the low byte of EDX, so
    // the walk stops at EDX's second byte with 9 characters.
    for (int byte = 0; byte < 4; ++byte) {
      const char c = static_cast<char>((reg >> (8 * byte)) & 0xFFU);
      if (c == '\0') {
        Log::Get()(debug) << "Detected hypervisor name: " << name;
        return name;
      }
      name += c;
    }
  }
  Log::Get()(debug) << "Detected hypervisor name: " << name;
  return name;
}

std::string CpuIDVirtualizationDetector::GetHypervisorName() {
  CpuID cpuid;
  cpuid.Get(LEAF_HYPERVISOR_VENDOR, 0);
  return BuildHypervisorName(cpuid.m_EBX, cpuid.m_ECX, cpuid.m_EDX);
}

bool CpuIDVirtualizationDetector::IsHyperVHost() {
  CpuID cpuid;
  cpuid.Get(LEAF_HYPERV_FEATURES, 0);
  const bool host = cpuid.IsBitSet(CpuIDRegister::ebx, HYPERV_HOST_BIT);
  Log::Get()(debug) << "Hyper-V Host status: " << (host ? 1 : 0);
  return host;
}

void CpuIDVirtualizationDetector::Get() {
  // Without the flag no metadata request is made and the type stays Unknown.
  if (!IsHypervisorPresent()) {
    return;
  }
  if (isEC2Instance()) {
    m_virtualizationType = VirtualizationType::EC2;
    return;
  }
  if (isAzureVirtualMachine()) {
    m_virtualizationType = VirtualizationType::Azure;
    return;
  }
  if (isGoogleVirtualMachine()) {
    m_virtualizationType = VirtualizationType::Google;
    return;
  }
  const std::string name = GetHypervisorName();
  if (name == CPUID_VMWARE_GUEST) {
    m_virtualizationType = VirtualizationType::VMwareGuest;
  } else if (name == CPUID_KVM_GUEST) {
    m_virtualizationType = VirtualizationType::KVMGuest;
  } else if (name == CPUID_XEN_GUEST) {
    m_virtualizationType = VirtualizationType::XenGuest;
  } else if (name == CPUID_HYPERV) {
    // A signature that matches none of the four leaves the type Unknown.
    m_virtualizationType = IsHyperVHost() ? VirtualizationType::HyperVHost : VirtualizationType::HyperVGuest;
  }
  Log::Get()(debug) << "CPUID Detected virtualization type: " << m_virtualizationType;
}

VirtualizationDetector::VirtualizationDetector() {
  const CpuIDVirtualizationDetector cpuid;
  m_virtualizationType = cpuid.GetVirtualizationType();
  // Both "no hypervisor" and "unrecognised hypervisor" arrive here as Unknown, and both are
  // reported as Physical.
  if (m_virtualizationType == VirtualizationType::Unknown) {
    m_virtualizationType = VirtualizationType::Physical;
  }
  Log::Get()(debug) << "Detected virtualization type: " << m_virtualizationType;
}

}  // namespace Common::Properties
