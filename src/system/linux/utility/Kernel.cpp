/*
 * Turns a kernel release text into one comparable number and answers which /proc file layouts that
 * number implies. Each constructor converts a release once and stores the result. The two format
 * queries compare it with thresholds built by the same conversion, so both sides use the same
 * encoding. A release that cannot be read is stored as 0, which sorts below every threshold.
 */
#include "system/linux/utility/Kernel.h"

#include <stdexcept>
#include <vector>

#include "common/Container/SplitString.h"
#include "common/logging/Log.h"
#include "system/linux/utility/Uname.h"

namespace System::Utility {

using Common::Logging::Log;

// Worked example: "5.15.0-91-generic" splits on "-" to "5.15.0", then on "." to 5, 15 and 0,
// giving (5 << 16) + 15 * 256 + 0 = 327680 + 3840 = 331520.
std::int64_t ConvertToKernelVersion(const std::string& release) {
  const auto pieces = Common::Container::SplitString(release, "-");
  // front() below needs at least one piece to read.
  if (pieces.empty()) {
    throw std::invalid_argument("stoi");
  }
  const std::string first(pieces.front());
  const auto numbers = Common::Container::SplitString(first, ".");
  if (numbers.size() < 3) {
    throw std::invalid_argument("stoi");
  }
  // stoi reads the leading digits and ignores anything after them, so "0rc1" gives 0. It throws
  // invalid_argument when there is no digit and out_of_range on overflow.
  const std::int64_t major = std::stoi(std::string(numbers[0]));
  const std::int64_t minor = std::stoi(std::string(numbers[1]));
  std::int64_t patch = std::stoi(std::string(numbers[2]));
  // The kernel caps the patch level at 255 (4.9.337 reports itself as
  // 4.9.255); an uncapped patch would spill into the minor number and make
  // 5.4.260 count as 5.5.4.
  if (patch > 255) {
    patch = 255;
  }
  // The shift leaves 16 bits for minor * 256 + patch, so plain integer comparison orders versions
  // by major, then minor, then patch.
  return (major << 16) + minor * 256 + patch;
}

Kernel::Kernel() {
  try {
    m_currentKernel = ConvertToKernelVersion(Uname().getRelease());
  } catch (const std::exception&) {
    // With 0, isOldProcStatFormat answers true and expectedProcDiskstatsFieldCount answers 14, the
    // oldest layouts.
    m_currentKernel = 0;
    Log::Get()(Common::Logging::debug) << "Kernel: Unknown kernel detected.";
  }
}

Kernel::Kernel(const std::string& release) {
  try {
    m_currentKernel = ConvertToKernelVersion(release);
  } catch (const std::exception&) {
    m_currentKernel = 0;
    Log::Get()(Common::Logging::debug) << "Kernel: Unknown kernel detected.";
  }
}

bool Kernel::isOldProcStatFormat() const {
  // The threshold is (2 << 16) + 6 * 256 + 33 = 132641, recomputed on every call.
  if (m_currentKernel < ConvertToKernelVersion("2.6.33")) {
    Log::Get()(Common::Logging::debug) << "proc stat version check: pre-2.6.33 linux kernel detected.";
    return true;
  }
  Log::Get()(Common::Logging::debug) << "proc stat version check: 2.6.33 or greater linux kernel detected.";
  return false;
}

std::size_t Kernel::expectedProcDiskstatsFieldCount() const {
  if (m_currentKernel < ConvertToKernelVersion("4.18.0")) {
    Log::Get()(Common::Logging::debug) << "proc diskstats version check: pre-4.18.0 linux kernel detected.";
    return 14;
  }
  // A capped 5.4.260 becomes 5.4.255 = 328959, just below 5.5.0 = 328960, so it still gets 18.
  if (m_currentKernel < ConvertToKernelVersion("5.5.0")) {
    Log::Get()(Common::Logging::debug) << "proc diskstats version check: 4.18.X to 5.4.X linux kernel detected.";
    return 18;
  }
  Log::Get()(Common::Logging::debug) << "proc diskstats version check: 5.5.0 or greater linux kernel detected.";
  return 20;
}

}  // namespace System::Utility
