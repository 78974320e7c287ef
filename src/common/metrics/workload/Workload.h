#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/metrics/MetricMessage.h"

namespace Common::Metrics::Workload {

// Turns reduced records, one per workload, into workload messages: each
// gets a fixed record name and a "Resource" property naming its workload,
// loses the per-process properties and metrics, and carries in "new_data"
// whether its workload has been met before by this object.
class Workload {
 public:
  // One message per record, in order; the input is not changed. A record
  // whose values cannot name a workload ("<Multi>", or nothing at all) is
  // left out with a debug line naming its PID: anyone can give a process
  // such a name, and it must not cost the other workloads their messages.
  // Throws std::runtime_error for a missing record name, no resource
  // properties configured, a missing resource property, and a record
  // without "new_data".
  MetricMessageList Convert(const MetricMessageList& messages);

  // The values of the resource properties joined with "-"; "<Other>" or
  // "<Completed>" alone when one of them is that text.
  std::string GetResourceName(const PropertyList& properties) const;
  // Records the name and sets "new_data" to whether it was new.
  void UpdateResources(const std::string& resourceName, PropertyList& properties);

  void SetName(const std::string& name) { m_name = name; }
  const std::string& GetName() const { return m_name; }
  void SetUnusedPropertyNames(const std::vector<std::string>& names) { m_unusedProperties = names; }
  const std::vector<std::string>& GetUnusedPropertyNames() const { return m_unusedProperties; }
  void SetUnusedMetricNames(const std::vector<std::string>& names) { m_unusedMetrics = names; }
  const std::vector<std::string>& GetUnusedMetricNames() const { return m_unusedMetrics; }
  void SetResourceNameProperties(const std::vector<std::string>& names) { m_resourceProperties = names; }
  const std::vector<std::string>& GetResourceNameProperties() const { return m_resourceProperties; }

 private:
  std::string m_name;
  std::vector<std::string> m_unusedProperties;
  std::vector<std::string> m_unusedMetrics;
  std::vector<std::string> m_resourceProperties;
  // The resource name, or nothing with the reason when the values cannot
  // name a workload. Throws for a missing resource property.
  std::optional<std::string> TryResourceName(const PropertyList& properties, const char*& reason) const;

  // Every resource name met so far. It only grows, for the life of the
  // owning group, so that a workload is "new" exactly once.
  std::set<std::string> m_resources;
};

}  // namespace Common::Metrics::Workload
