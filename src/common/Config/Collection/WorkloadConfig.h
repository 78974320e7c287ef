#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/Config/Collection/WorkloadTypes.h"
#include "common/logging/SeverityLevels.h"

namespace Common::Config::Collection {

inline constexpr const char* NAMED_WORKLOAD_NAME = "Name";
inline constexpr const char* NAMED_WORKLOAD_OR_OPERATOR = "OR";
inline constexpr const char* WORKLOAD_OPERATION_CONDITION_LABEL = "Condition";
inline constexpr const char* WORKLOAD_OPERATION_CONTAINS_LABEL = "Contains";

// The conditions of one named workload: pairs of (process field to test, text
// that field must contain). The field names are checked by the named
// reduction, not here.
class WorkloadOperationConfig {
 public:
  using Condition = std::pair<std::string, std::string>;

  // Reads the value of "OR": a list of {"Condition": ..., "Contains": ...}
  // objects. Throws std::runtime_error for an element without both keys and
  // for a list that yields no condition; the JSON library's type error for a
  // value that is not a string.
  void Parse(const nlohmann::json& operation);
  void Log(const Common::Logging::SeverityLevels& severity) const;

  OperatorType GetOperatorType() const { return m_operationType; }
  void SetOperatorType(OperatorType operatorType) { m_operationType = operatorType; }
  const std::vector<Condition>& GetConditions() const { return m_conditions; }

 private:
  OperatorType m_operationType = OperatorType::OR;
  std::vector<Condition> m_conditions;
};

// One entry of "NamedWorkloads": {"Name": ..., "OR": [...]}.
class NamedWorkloadConfig {
 public:
  // Throws std::runtime_error when "Name" or "OR" is missing, and whatever
  // the conditions' Parse throws.
  void Parse(const nlohmann::json& workload);
  void Log(const Common::Logging::SeverityLevels& severity) const;

  const std::string& GetName() const { return m_name; }
  const WorkloadOperationConfig& GetWorkloadOperationConfiguration() const { return m_workloadOperationConfig; }

 private:
  std::string m_name;
  WorkloadOperationConfig m_workloadOperationConfig;
};

}  // namespace Common::Config::Collection
