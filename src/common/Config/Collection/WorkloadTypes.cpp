/*
 * Converts the sort, operator and reduction enums to and from their configuration text. Both
 * reduction conversions share one table, so a new reduction type needs one more row and a larger
 * array size.
 */
#include "common/Config/Collection/WorkloadTypes.h"

#include <array>
#include <utility>

#include "common/logging/Log.h"

namespace Common::Config::Collection {

std::string getSortTypeString(const SortType& sortType) {
  switch (sortType) {
    case SortType::TotalCPUTime:
      return "cpu";
    case SortType::TotalMemoryUsed:
      return "mem";
    // None, and any value outside the enum, falls through to "None".
    case SortType::None:
      break;
  }
  return "None";
}

std::string getWorkloadOperationString(OperatorType /*operatorType*/) {
  return "OR";
}

}  // namespace Common::Config::Collection

namespace Common::Metrics::Reduction {

namespace {

const std::array<std::pair<ReductionType, const char*>, 5> REDUCTION_TYPE_TEXTS{{
    {ReductionType::None, "None"},
    {ReductionType::User, "User"},
    {ReductionType::Command, "Command"},
    {ReductionType::Process_Group, "Process_Group"},
    {ReductionType::Advanced, "Advanced"},
}};

}  // namespace

std::string getReductionTypeString(const ReductionType& reductionType) {
  for (const auto& [type, text] : REDUCTION_TYPE_TEXTS) {
    if (type == reductionType) {
      return text;
    }
  }
  // This is reached only for a value missing from the table, which is then printed as "None".
  return "None";
}

ReductionType getReductionTypeFromString(const std::string& text) {
  for (const auto& [type, name] : REDUCTION_TYPE_TEXTS) {
    // The match is exact and case-sensitive, so "advanced" or "Process Group" is not found.
    if (text == name) {
      return type;
    }
  }
  Common::Logging::Log::Get()(Common::Logging::error) << "Unknown reduction setting: " << text;
  return ReductionType::None;
}

}  // namespace Common::Metrics::Reduction
