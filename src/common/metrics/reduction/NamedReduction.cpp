/*
 * Assigns each process record to a named workload by substring tests and merges the records of
 * each workload into one. SetNamedReductions stores the settings, and PreParseNamedReductions
 * turns them into (field, text) conditions. Reduce needs those conditions first and throws without
 * them. For each record, Reduce caches its three tested fields in m_propertyValues through
 * SetPropertyValues, takes the first workload with a matching condition, stamps a "Workload"
 * property on the caller's record and merges the record into a map keyed by workload name. When
 * collecting is on, the PID map filled in that loop is what GetWorkloadNameForPID reads until the
 * next Reduce.
 */
#include "common/metrics/reduction/NamedReduction.h"

#include <algorithm>
#include <stdexcept>

#include "common/logging/Log.h"
#include "common/metrics/Constants.h"

namespace Common::Metrics::Reduction {

const std::array<NamedReductionType, 3> AllNamedReductionTypes = {
    NamedReductionType::Command, NamedReductionType::Login, NamedReductionType::FullCommand};

const std::map<NamedReductionType, std::string> NamedReductionTypeToPropertyName = {
    {NamedReductionType::Command, "Command"},
    {NamedReductionType::Login, "Login"},
    {NamedReductionType::FullCommand, "Full_Command"},
};

const std::map<std::string, NamedReductionType> ConfigurationNameToNamedReductionType = {
    {"Command", NamedReductionType::Command},
    {"User", NamedReductionType::Login},
    {"Full_Command", NamedReductionType::FullCommand},
};

namespace {

const Property* FindProperty(const PropertyList& properties, const std::string& name) {
  const auto found =
      std::find_if(properties.begin(), properties.end(), [&name](const Property& p) { return p.m_name == name; });
  // The pointer refers into the list and stays valid only while no property is added to or removed
  // from it.
  return found == properties.end() ? nullptr : &*found;
}

// A missing property reads as empty, so it fails every condition with non-empty text.
std::string ValueOrEmpty(const PropertyList& properties, const std::string& name) {
  const Property* found = FindProperty(properties, name);
  return found == nullptr ? std::string() : found->m_value;
}

}  // namespace

NamedReduction::~NamedReduction() = default;

void NamedReduction::PreParseNamedReductions() {
  // Clearing first lets repeated calls rebuild the list instead of appending to it.
  m_namedReductions.clear();
  for (const auto& workload : m_namedReductionConfiguration) {
    ContainsList_t conditions;
    // The operator is not consulted: conditions always combine with OR.
    for (const auto& [word, contains] : workload.GetWorkloadOperationConfiguration().GetConditions()) {
      // The lookup is exact and case-sensitive, so "user" is rejected while "User" maps to the
      // Login field.
      const auto type = ConfigurationNameToNamedReductionType.find(word);
      if (type == ConfigurationNameToNamedReductionType.end()) {
        throw std::runtime_error("Unsupported reduction field: " + word);
      }
      conditions.emplace_back(type->second, contains);
    }
    // Configuration order is kept because Reduce gives a record to the earliest matching workload.
    m_namedReductions.emplace_back(workload.GetName(), std::move(conditions));
  }
}

void NamedReduction::SetPropertyValues(const PropertyList& properties) {
  m_propertyValues.clear();
  // After this loop all three fields are present in m_propertyValues, each empty when its property
  // is missing, so CheckValue always finds its entry.
  for (const NamedReductionType type : AllNamedReductionTypes) {
    m_propertyValues.emplace(type, ValueOrEmpty(properties, NamedReductionTypeToPropertyName.at(type)));
  }
}

bool NamedReduction::CheckValue(NamedReductionType type, const std::string& text) const {
  const auto value = m_propertyValues.find(type);
  const std::string empty;
  // The empty fallback only applies when SetPropertyValues has not run yet.
  const std::string& stored = value == m_propertyValues.end() ? empty : value->second;
  // An empty text is found in every value, the empty one included.
  return stored.find(text) != std::string::npos;
}

// A workload with no conditions never matches, because any_of on an empty list is false.
bool NamedReduction::CheckContainsList(const ContainsList_t& containsList) const {
  return std::any_of(containsList.begin(), containsList.end(),
                     [this](const auto& condition) { return CheckValue(condition.first, condition.second); });
}

void NamedReduction::Reduce(MetricMessageList& messages) {
  if (m_namedReductions.empty()) {
    throw std::runtime_error("Cannot reduce data. Reduction properties are not specified.");
  }
  auto& log = Common::Logging::Log::Get();
  const bool debug = log.GetSeverityLevel() <= Common::Logging::debug;

  // Cleared on every call, so the map reflects only this list; it stays empty while collecting is
  // off.
  m_pidToWorkloadName.clear();
  std::map<std::string, MetricMessage> workloads;
  for (MetricMessage& message : messages) {
    PropertyList& properties = message.second.second;
    std::string workloadName = OTHER_IDENTIFIER;
    SetPropertyValues(properties);
    // First match wins. Suppose "db" tests Command for "postgres" and a later "web" tests User for
    // "www". A record with Command "postgres" and Login "www-data" then goes to "db".
    for (const auto& [name, conditions] : m_namedReductions) {
      if (CheckContainsList(conditions)) {
        workloadName = name;
        break;
      }
    }
    // The property is added to the caller's record before it is copied or merged, so the reduced
    // record carries it too.
    properties.emplace_back("Workload", workloadName);
    if (debug) {
      LogProcessDetails(properties, workloadName);
    }
    if (m_collectRawRecordWorkloadNames) {
      if (const Property* pid = FindProperty(properties, "PID")) {
        if (debug) {
          log(Common::Logging::debug) << "Caching workload name " << workloadName << " for process ID " << pid->m_value;
        }
        // emplace keeps the first workload seen for a repeated PID.
        m_pidToWorkloadName.emplace(pid->m_value, workloadName);
      }
    }
    const auto held = workloads.find(workloadName);
    if (held == workloads.end()) {
      workloads.emplace(workloadName, message);
    } else {
      // A failed merge leaves a half-merged record only in this local map,
      // which the exception discards.
      collapseMetricMessages(held->second, message);
    }
  }

  MetricMessageList result;
  result.reserve(workloads.size());
  for (auto& entry : workloads) {
    result.push_back(std::move(entry.second));
  }
  // The result is ordered by workload name through the std::map, not by input order.
  messages = std::move(result);
}

std::string NamedReduction::GetWorkloadNameForPID(const std::string& pid) const {
  const auto found = m_pidToWorkloadName.find(pid);
  return found == m_pidToWorkloadName.end() ? std::string() : found->second;
}

void LogProcessDetails(const PropertyList& properties, const std::string& workloadName) {
  auto& log = Common::Logging::Log::Get();
  // The function checks the level itself, so callers may skip the check.
  if (log.GetSeverityLevel() > Common::Logging::debug) {
    return;
  }
  log(Common::Logging::debug) << workloadName << " for c: " << ValueOrEmpty(properties, "Command")
                              << " l: " << ValueOrEmpty(properties, "Login")
                              << " f: " << ValueOrEmpty(properties, "Full_Command");
}

}  // namespace Common::Metrics::Reduction
