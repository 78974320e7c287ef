/*
 * Parses and logs named workloads. NamedWorkloadConfig::Parse requires an object with "Name" and
 * "OR", stores the name first and hands the "OR" value to WorkloadOperationConfig::Parse. That
 * method rebuilds its condition list from scratch. Log prints the workload name and then each
 * condition, numbered from 1.
 */
#include "common/Config/Collection/WorkloadConfig.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/logging/Log.h"

namespace Common::Config::Collection {

namespace {

constexpr const char* LOG_PREFIX = "ProcessDataConfig - Workloads - Named Workload - ";

}  // namespace

void WorkloadOperationConfig::Parse(const nlohmann::json& operation) {
  m_conditions.clear();
  // Iterating a JSON value walks an array's elements, an object's member
  // values, a single scalar once and null not at all.
  for (const auto& element : operation) {
    // A malformed element throws at once, leaving the conditions read so far in m_conditions.
    if (!element.is_object() || !element.contains(WORKLOAD_OPERATION_CONDITION_LABEL) ||
        !element.contains(WORKLOAD_OPERATION_CONTAINS_LABEL)) {
      throw std::runtime_error("Workload operation is invalid, Condition or Contains elements are missing.");
    }
    auto contains = element.at(WORKLOAD_OPERATION_CONTAINS_LABEL).get<std::string>();
    auto condition = element.at(WORKLOAD_OPERATION_CONDITION_LABEL).get<std::string>();
    // The pair keeps the condition first and the contained text second, even though Contains is
    // read first.
    m_conditions.emplace_back(std::move(condition), std::move(contains));
  }
  // This catches an empty array, an empty object and null, none of which runs the loop body.
  if (m_conditions.empty()) {
    throw std::runtime_error("No valid workload conditions were found.");
  }
}

void WorkloadOperationConfig::Log(const Common::Logging::SeverityLevels& severity) const {
  auto& log = Common::Logging::Log::Get();
  log(severity) << LOG_PREFIX << "Operation: " << getWorkloadOperationString(m_operationType);
  std::size_t entry = 1;
  for (const auto& [condition, contains] : m_conditions) {
    log(severity) << LOG_PREFIX << "Entry: " << entry << " - " << WORKLOAD_OPERATION_CONDITION_LABEL << ": "
                  << condition << " " << WORKLOAD_OPERATION_CONTAINS_LABEL << ": " << contains;
    ++entry;
  }
}

void NamedWorkloadConfig::Parse(const nlohmann::json& workload) {
  if (!workload.is_object() || !workload.contains(NAMED_WORKLOAD_NAME)) {
    throw std::runtime_error("A name was not defined for a named workload.");
  }
  // The name is stored before "OR" is checked so the error text can name the workload. On that
  // failure, m_name already holds the new name.
  m_name = workload.at(NAMED_WORKLOAD_NAME).get<std::string>();
  if (!workload.contains(NAMED_WORKLOAD_OR_OPERATOR)) {
    throw std::runtime_error("A valid operator was not found for named workload: " + m_name);
  }
  m_workloadOperationConfig.Parse(workload.at(NAMED_WORKLOAD_OR_OPERATOR));
}

void NamedWorkloadConfig::Log(const Common::Logging::SeverityLevels& severity) const {
  Common::Logging::Log::Get()(severity) << "ProcessDataConfig - Workloads - Named Workload: " << m_name;
  m_workloadOperationConfig.Log(severity);
}

}  // namespace Common::Config::Collection
