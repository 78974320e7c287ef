#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"

namespace System::Groups {

// The "System_Properties" group: one record per collection, properties only,
// describing the host (uname, operating system, virtualization and cloud
// instance, processor, memory, page size). Sent at start-up and then on its
// interval. Every collection asks the cloud metadata services anew, so it
// blocks its collect task for the HTTP exchanges.
class SystemPropertyGroup : public Common::Metrics::MetricGroup {
 public:
  // `interruptDescriptor` (-1: none) becomes readable, for good, when the
  // agent stops: a metadata exchange in flight then ends at once.
  SystemPropertyGroup(boost::posix_time::time_duration collectionInterval, const std::string& jsonGroupName,
                      const std::string& streamTopic, bool collectResources, int interruptDescriptor = -1);
  ~SystemPropertyGroup() override;

  // Readers other than the memory reader may throw; then no record is made.
  void GatherStatistics() override;
  bool DoCalculations() override { return true; }

 private:
  boost::posix_time::ptime m_lastRead;
  // Whether "acpi_cpufreq" was loaded when the group was built; then the
  // speed is the maximum frequency instead of the momentary one.
  bool m_hasVariableCPUFrequency;
  int m_interruptDescriptor;
};

}  // namespace System::Groups
