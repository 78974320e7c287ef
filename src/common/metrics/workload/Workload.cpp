/*
 * Converts reduced metric records into workload messages. Convert asks TryResourceName for each
 * record's workload name and drops records that cannot be named. For each remaining record it
 * copies the record, renames the copy to the group name, and lets UpdateResources record the name
 * and set "new_data". It then appends the resource property and strips the configured unused
 * properties and metrics. m_resources is the only state kept between calls, so a given name is
 * reported as new only the first time any Convert meets it.
 */
#include "common/metrics/workload/Workload.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "common/logging/Log.h"
#include "common/metrics/Constants.h"

namespace Common::Metrics::Workload {

namespace {

constexpr const char* MULTI_REASON = "Multi field cannot be used in workload identifiers";
constexpr const char* EMPTY_REASON = "Unable to build unique workload identifier";

// Linear search by name; the first match wins, and nullptr means the record has no such property.
const Property* FindProperty(const PropertyList& properties, const char* name) {
  const auto found =
      std::find_if(properties.begin(), properties.end(), [name](const Property& p) { return p.m_name == name; });
  return found == properties.end() ? nullptr : &*found;
}

bool Listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Removes the listed entries, keeping the order of the rest, with one debug
// line per removal.
template <typename Entries>
void RemoveListed(Entries& entries, const std::vector<std::string>& names, const char* what, bool debug) {
  // An empty list removes nothing, so the logger is not even fetched.
  if (names.empty()) {
    return;
  }
  auto& log = Common::Logging::Log::Get();
  // std::remove_if keeps the surviving entries in their relative order; the predicate logs as it
  // selects, so each removed entry gives one debug line.
  const auto end = std::remove_if(entries.begin(), entries.end(), [&](const auto& entry) {
    if (!Listed(names, entry.m_name)) {
      return false;
    }
    if (debug) {
      log(Common::Logging::debug) << "workload processing - removing " << what << ": " << entry.m_name;
    }
    return true;
  });
  entries.erase(end, entries.end());
}

}  // namespace

std::string Workload::GetResourceName(const PropertyList& properties) const {
  const char* reason = nullptr;
  std::optional<std::string> name = TryResourceName(properties, reason);
  if (!name) {
    throw std::runtime_error(reason);
  }
  return std::move(*name);
}

std::optional<std::string> Workload::TryResourceName(const PropertyList& properties, const char*& reason) const {
  std::string name;
  for (std::size_t i = 0; i < m_resourceProperties.size(); ++i) {
    const std::string& property = m_resourceProperties[i];
    const auto found = std::find_if(properties.begin(), properties.end(),
                                    [&property](const Property& p) { return p.m_name == property; });
    if (found == properties.end()) {
      throw std::runtime_error("Workload name field was not found");
    }
    const std::string& value = found->m_value;
    // A placeholder in any resource property replaces the whole name: if the values are "x" and
    // then the other identifier, the answer is the other identifier alone, and the "x-" built so
    // far is dropped.
    if (value == OTHER_IDENTIFIER || value == COMPLETED_IDENTIFIER) {
      return value;
    }
    // The multi identifier makes the record unnamable; Convert logs this reason and skips the
    // record rather than throwing.
    if (value == MULTI_IDENTIFIER) {
      reason = MULTI_REASON;
      return std::nullopt;
    }
    name += value;
    // The separator follows a value only once something has been collected, so values "" and "b"
    // give "b", and "a" and "b" give "a-b".
    if (i + 1 < m_resourceProperties.size() && !name.empty()) {
      name += '-';
    }
  }
  return name;
}

void Workload::UpdateResources(const std::string& resourceName, PropertyList& properties) {
  // insert reports whether the name was absent, and that is the answer written into "new_data".
  const bool isNew = m_resources.insert(resourceName).second;
  if (isNew) {
    Common::Logging::Log::Get()(Common::Logging::debug) << "New workload resource found: " << resourceName;
  }
  const auto newData =
      std::find_if(properties.begin(), properties.end(), [](const Property& p) { return p.m_name == "new_data"; });
  if (newData == properties.end()) {
    throw std::runtime_error("new_data metric was not found in a workload message");
  }
  newData->m_value = isNew ? "true" : "false";
}

MetricMessageList Workload::Convert(const MetricMessageList& messages) {
  if (m_name.empty()) {
    throw std::runtime_error("Group name for workload was not specified");
  }
  // Without resource properties no record can name a workload: that is the
  // configuration's fault, not one record's.
  if (m_resourceProperties.empty() && !messages.empty()) {
    throw std::runtime_error(EMPTY_REASON);
  }
  auto& log = Common::Logging::Log::Get();
  // Computed once so that the PID lookup for left-out records is skipped when debug lines would be
  // discarded anyway.
  const bool debug = log.GetSeverityLevel() <= Common::Logging::debug;
  MetricMessageList result;
  result.reserve(messages.size());
  for (const MetricMessage& message : messages) {
    const char* reason = nullptr;
    std::optional<std::string> named = TryResourceName(message.second.second, reason);
    // An empty joined name, as when every resource value is empty, is treated like an unnamable
    // record instead of naming a workload "".
    if (named && named->empty()) {
      named.reset();
      reason = EMPTY_REASON;
    }
    if (!named) {
      if (debug) {
        const Property* pid = FindProperty(message.second.second, "PID");
        log(Common::Logging::debug) << "Record with PID " << (pid != nullptr ? pid->m_value : std::string("(none)"))
                                    << " left out of the workload messages. Reason: " << reason;
      }
      continue;
    }
    const std::string& resourceName = *named;
    // Only the copy is renamed and edited, so the caller's list stays as it was.
    MetricMessage copy = message;
    copy.first.m_name = m_name;
    PropertyList& properties = copy.second.second;
    // UpdateResources needs "new_data" to be present, so the stripping runs after it; otherwise a
    // listed "new_data" would make it throw.
    UpdateResources(resourceName, properties);
    properties.emplace_back(RESOURCE_IDENTIFIER, resourceName);
    RemoveListed(properties, m_unusedProperties, "property", debug);
    RemoveListed(copy.second.first, m_unusedMetrics, "metric", debug);
    result.push_back(std::move(copy));
  }
  return result;
}

}  // namespace Common::Metrics::Workload
