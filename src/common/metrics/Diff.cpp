/*
 * Turns successive readings of kernel counters into growth amounts, either for one value or
 * element-wise over two rows of equal length. A drop between two readings is taken as a wrap at 32
 * or 64 bits.
 */
#include "common/metrics/Diff.h"

#include <limits>
#include <stdexcept>

#include "common/Container/ZipIterator.h"

namespace Common::Metrics::Diff {

std::uint64_t ComputeDiffRollover(std::uint64_t previousReading, std::uint64_t currentReading) {
  if (currentReading >= previousReading) {
    return currentReading - previousReading;
  }
  constexpr std::uint64_t MAX_32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t MAX_64 = std::numeric_limits<std::uint64_t>::max();
  // A previous reading that fits in 32 bits selects the 32-bit maximum. For example, previous
  // 4294967290 and current 3 give (4294967295 - 4294967290) + 3 = 8.
  const std::uint64_t max = previousReading <= MAX_32 ? MAX_32 : MAX_64;
  // The counters' consumers have always seen (max - previous) + current, one
  // less than the true wrap distance; kept so that figures stay comparable.
  return (max - previousReading) + currentReading;
}

std::vector<std::uint64_t> ComputeDiffRollover(const std::vector<std::uint64_t>& previousReading,
                                               const std::vector<std::uint64_t>& currentReading) {
  // Checked before any output is built, so a length mismatch yields no partial row.
  if (previousReading.size() != currentReading.size()) {
    throw std::runtime_error("ComputeDiff cannot operate on containers of different sizes.");
  }
  std::vector<std::uint64_t> result;
  result.reserve(currentReading.size());
  for (auto&& [previous, current] : Common::Container::Zip(previousReading, currentReading)) {
    result.push_back(ComputeDiffRollover(previous, current));
  }
  return result;
}

}  // namespace Common::Metrics::Diff
