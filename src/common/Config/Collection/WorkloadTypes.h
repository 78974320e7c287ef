#pragma once

#include <cstdint>
#include <string>

namespace Common::Config::Collection {

// Ranking key of the process records kept by top-N.
enum class SortType : std::uint8_t { TotalCPUTime = 0, TotalMemoryUsed = 1, None = 2 };

// How the conditions of a named workload combine; only alternatives exist.
enum class OperatorType : std::uint8_t { OR = 0 };

// "cpu", "mem", "None".
std::string getSortTypeString(const SortType& sortType);
// "OR".
std::string getWorkloadOperationString(OperatorType operatorType);

}  // namespace Common::Config::Collection

namespace Common::Metrics::Reduction {

// How process records are grouped into workloads.
enum class ReductionType : std::uint8_t { None = 0, User = 1, Command = 2, Process_Group = 3, Advanced = 4 };

// "None", "User", "Command", "Process_Group", "Advanced".
std::string getReductionTypeString(const ReductionType& reductionType);
// The type whose text equals `text` exactly. Any other text is logged at error
// severity ("Unknown reduction setting: ...") and gives None: a typing error
// in the configuration turns workloads off rather than the whole group.
ReductionType getReductionTypeFromString(const std::string& text);

}  // namespace Common::Metrics::Reduction
