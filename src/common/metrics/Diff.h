#pragma once

#include <cstdint>
#include <vector>

namespace Common::Metrics::Diff {

// Amount a monotonically increasing kernel counter grew between two readings.
// A smaller current reading means the counter wrapped; whether it wrapped at
// 32 or 64 bits is judged from the previous reading alone, because the kernel
// does not tell the counter's width.
std::uint64_t ComputeDiffRollover(std::uint64_t previousReading, std::uint64_t currentReading);

// Element-wise difference of two readings of a counter row; throws when the
// rows differ in length (a changed file layout, not a wrap).
std::vector<std::uint64_t> ComputeDiffRollover(const std::vector<std::uint64_t>& previousReading,
                                               const std::vector<std::uint64_t>& currentReading);

}  // namespace Common::Metrics::Diff
