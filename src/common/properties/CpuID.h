#pragma once

#include <array>
#include <cstdint>
#include <ostream>

namespace Common::Properties {

enum class CpuIDRegister : std::uint8_t { eax = 0, ebx = 1, ecx = 2, edx = 3 };

// The four output registers of one CPUID execution, in the order EAX, EBX,
// ECX, EDX.
using CpuIDRegisters = std::array<std::uint32_t, 4>;

// The x86 CPUID instruction, behind a seam. On other processors the
// instruction is compiled out and every leaf reads as zeros, so no
// hypervisor is ever seen there.
class CpuID {
 public:
  // Executes CPUID with the leaf in EAX and the sub-leaf in ECX and keeps the
  // four output registers; logs input and output at debug severity.
  void Get(std::uint32_t eax, std::uint32_t ecx);
  // Throws "Invalid register specified" for a value outside the enumeration.
  std::uint32_t GetRegisterValue(CpuIDRegister reg) const;
  // `bit` is 0 to 31. Throws like GetRegisterValue.
  bool IsBitSet(CpuIDRegister reg, std::uint32_t bit) const;

  std::uint32_t m_EAX = 0;
  std::uint32_t m_EBX = 0;
  std::uint32_t m_ECX = 0;
  std::uint32_t m_EDX = 0;

  // The instruction itself; a test seam (null restores the processor's).
  using Function = CpuIDRegisters (*)(std::uint32_t leaf, std::uint32_t subLeaf);
  static void SetCpuIDFunction(Function function);
};

// "CPUID values: EAX: 0x... EBX: 0x... ECX: 0x... EDX: 0x...", each register
// in upper-case hexadecimal of 8 digits.
std::ostream& operator<<(std::ostream& out, const CpuID& cpuid);

}  // namespace Common::Properties
