/*
 * Reads /proc/meminfo through the key-value reader and converts its kibibyte values to bytes.
 */
#include "system/linux/proc/ProcMemInfo.h"

#include <stdexcept>

#include "common/Math/Math.h"
#include "common/logging/Log.h"

namespace System::Proc {

ProcMemInfo::ProcMemInfo(const std::string& filename) : Common::KeyValueFileReader(filename, MEMINFO_DELIMITER) {}

void ProcMemInfo::Read() {
  try {
    // Only ReadFile's runtime_error stops here; other exception types still propagate.
    ReadFile();
  } catch (const std::runtime_error& e) {
    Common::Logging::Log::Get()(Common::Logging::error)
        << "Unable to read meminfo file " << GetFilename() << ". Reason: " << e.what();
  }
}

std::uint64_t ProcMemInfo::getValueInBytes(const std::string& key) const {
  // A value of 16384 gives 16777216 bytes.
  return Common::Math::StringToUint64(GetValue(key)) * KB_TO_BYTES;
}

}  // namespace System::Proc
