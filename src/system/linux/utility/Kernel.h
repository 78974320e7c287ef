#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace System::Utility {

// The running kernel's version as one number, (major << 16) + (minor << 8) +
// patch with the patch capped at 255 as the kernel's own version macro does,
// and the file-format decisions that depend on it.
class Kernel {
 public:
  // Reads the release from uname; 0 (with a debug line) when it cannot be
  // determined.
  Kernel();
  // For a given release text (tests, tools).
  explicit Kernel(const std::string& release);

  std::int64_t GetCurrentKernel() const { return m_currentKernel; }
  // True before 2.6.33 (and for an undetermined kernel).
  bool isOldProcStatFormat() const;
  // 14 before 4.18.0, 18 before 5.5.0, else 20.
  std::size_t expectedProcDiskstatsFieldCount() const;

 private:
  std::int64_t m_currentKernel = 0;
};

// Release text to version number; throws std::invalid_argument or
// std::out_of_range ("stoi") for a text it cannot convert.
std::int64_t ConvertToKernelVersion(const std::string& release);

}  // namespace System::Utility
