/*
 * Runs CPUID through the replaceable function g_cpuid, which SetCpuIDFunction swaps for tests. The
 * four output registers are kept on the CpuID object for bit queries and logging. Hex prints a
 * 32-bit value as 8 upper-case hex digits and puts the stream's flags and fill back afterwards.
 */
#include "common/properties/CpuID.h"

#include <iomanip>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "common/logging/Log.h"

namespace Common::Properties {

namespace {

// Off x86 the instruction is compiled out, and the value-initialised array returns zeros.
CpuIDRegisters ProcessorCpuID([[maybe_unused]] std::uint32_t leaf, [[maybe_unused]] std::uint32_t subLeaf) {
  CpuIDRegisters registers{};
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subLeaf, registers[0], registers[1], registers[2], registers[3]);
#endif
  return registers;
}

CpuID::Function g_cpuid = &ProcessorCpuID;

struct Hex {
  std::uint32_t value;
};
std::ostream& operator<<(std::ostream& out, Hex hex) {
  // Flags and fill are saved and restored so that later numbers on the same log stream are not
  // printed in hex or padded with zeros.
  const auto flags = out.flags();
  const auto fill = out.fill();
  out << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << hex.value;
  out.flags(flags);
  out.fill(fill);
  return out;
}

}  // namespace

void CpuID::SetCpuIDFunction(Function function) {
  g_cpuid = function != nullptr ? function : &ProcessorCpuID;
}

void CpuID::Get(std::uint32_t eax, std::uint32_t ecx) {
  auto& log = Common::Logging::Log::Get();
  log(Common::Logging::debug) << "CPUID input: EAX: 0x" << Hex{eax} << " ECX: 0x" << Hex{ecx};
  const CpuIDRegisters registers = g_cpuid(eax, ecx);
  m_EAX = registers[0];
  m_EBX = registers[1];
  m_ECX = registers[2];
  m_EDX = registers[3];
  log(Common::Logging::debug) << *this;
}

std::uint32_t CpuID::GetRegisterValue(CpuIDRegister reg) const {
  switch (reg) {
    case CpuIDRegister::eax:
      return m_EAX;
    case CpuIDRegister::ebx:
      return m_EBX;
    case CpuIDRegister::ecx:
      return m_ECX;
    case CpuIDRegister::edx:
      return m_EDX;
  }
  // Reached only for a value cast from outside the enumeration, such as CpuIDRegister(4).
  throw std::runtime_error("Invalid register specified");
}

bool CpuID::IsBitSet(CpuIDRegister reg, std::uint32_t bit) const {
  // The bit number is masked to 0-31 so the shift stays defined; for example, bit 33 tests bit 1.
  return ((GetRegisterValue(reg) >> (bit & 31U)) & 1U) != 0;
}

std::ostream& operator<<(std::ostream& out, const CpuID& cpuid) {
  return out << "CPUID values: EAX: 0x" << Hex{cpuid.m_EAX} << " EBX: 0x" << Hex{cpuid.m_EBX} << " ECX: 0x"
             << Hex{cpuid.m_ECX} << " EDX: 0x" << Hex{cpuid.m_EDX};
}

}  // namespace Common::Properties
