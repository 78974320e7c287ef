#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/Config/Collection/WorkloadConfig.h"
#include "common/metrics/reduction/Reduction.h"

namespace Common::Metrics::Reduction {

// The process fields a named workload's condition can test.
enum class NamedReductionType : std::uint8_t { Command = 0, Login = 1, FullCommand = 2 };

extern const std::array<NamedReductionType, 3> AllNamedReductionTypes;
// The property of a process record that holds each field.
extern const std::map<NamedReductionType, std::string> NamedReductionTypeToPropertyName;
// The "Condition" words of the settings: "User" tests the "Login" property.
extern const std::map<std::string, NamedReductionType> ConfigurationNameToNamedReductionType;

// (field, text the field must contain)
using ContainsList_t = std::vector<std::pair<NamedReductionType, std::string>>;
// (workload name, its conditions), in configuration order
using NamedReductions_t = std::vector<std::pair<std::string, ContainsList_t>>;

// Assigns every process record to the first named workload one of whose
// conditions it matches, or to "<Other>", and merges the records of each
// workload into one. Remembers which workload each process id went to, so
// that the per-process records can carry their workload's name too.
class NamedReduction : public Reduction {
 public:
  NamedReduction() = default;
  ~NamedReduction() override;
  NamedReduction(const NamedReduction&) = default;
  NamedReduction& operator=(const NamedReduction&) = default;

  void SetNamedReductions(const std::vector<Common::Config::Collection::NamedWorkloadConfig>& workloads) {
    m_namedReductionConfiguration = workloads;
  }
  const std::vector<Common::Config::Collection::NamedWorkloadConfig>& GetNamedReductions() const {
    return m_namedReductionConfiguration;
  }
  void SetCollectRawRecordWorkloadNames(bool collect) { m_collectRawRecordWorkloadNames = collect; }
  bool GetCollectRawRecordWorkloadNames() const { return m_collectRawRecordWorkloadNames; }

  // Prepares the configured workloads for matching. Throws
  // std::runtime_error "Unsupported reduction field: <word>" for a condition
  // word it does not know; the workloads before it stay prepared.
  void PreParseNamedReductions();

  // One record per workload that received a record, ordered by workload
  // name. Adds a "Workload" property to each record of the caller's list as
  // it goes. Without prepared workloads it throws and changes nothing.
  void Reduce(MetricMessageList& messages) override;

  // The workload the id went to in the last Reduce; empty when unknown or
  // while collecting is off.
  std::string GetWorkloadNameForPID(const std::string& pid) const;

  void SetPropertyValues(const PropertyList& properties);
  bool CheckContainsList(const ContainsList_t& containsList) const;
  bool CheckValue(NamedReductionType type, const std::string& text) const;

 private:
  std::vector<Common::Config::Collection::NamedWorkloadConfig> m_namedReductionConfiguration;
  NamedReductions_t m_namedReductions;
  std::map<NamedReductionType, std::string> m_propertyValues;
  std::map<std::string, std::string> m_pidToWorkloadName;
  bool m_collectRawRecordWorkloadNames = false;
};

// One debug line naming a process's command, login and full command and the
// workload it went to.
void LogProcessDetails(const PropertyList& properties, const std::string& workloadName);

}  // namespace Common::Metrics::Reduction
