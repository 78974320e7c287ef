#pragma once

#include <cstdint>
#include <string>

#include "common/KeyValueFileReader.h"

namespace System::Proc {

inline const std::string MEMINFO_DELIMITER = ":";
inline constexpr std::uint32_t KB_TO_BYTES = 1024;

// Reader of /proc/meminfo: "MemTotal:       16384 kB" lines, key and value
// split at the colon; the values are kibibytes.
class ProcMemInfo : public Common::KeyValueFileReader {
 public:
  explicit ProcMemInfo(const std::string& filename);

  // Reads the file anew; a file that cannot be read is logged at error
  // severity and leaves no values. Never throws std::runtime_error.
  void Read();
  // The key's number times 1024, whatever unit the line carries. Throws
  // std::runtime_error for a missing key or a value that is not a number.
  std::uint64_t getValueInBytes(const std::string& key) const;
};

}  // namespace System::Proc
