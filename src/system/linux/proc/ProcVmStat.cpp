/*
 * Reads keyed values through KeyValueFileReader with this class's delimiter, converting each value
 * it looks up to an unsigned number.
 */
#include "system/linux/proc/ProcVmStat.h"

#include "common/Math/Math.h"
#include "system/linux/proc/ProcMemInfo.h"

namespace System::Proc {

ProcVmStat::ProcVmStat(const std::string& filename) : Common::KeyValueFileReader(filename, DELIMITER) {}

void ProcVmStat::Read() {
  SetReadTime();
  ReadFile();
}

std::uint64_t ProcVmStat::getValue(const std::string& key) const {
  return Common::Math::StringToUint64(GetValue(key));
}

// The stored value is taken as kB and multiplied by KB_TO_BYTES; a value that is not a number
// throws from getValue.
std::uint64_t ProcVmStat::getKBValueInBytes(const std::string& key) const {
  return getValue(key) * KB_TO_BYTES;
}

}  // namespace System::Proc
