#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/groups/DockerCGroup.h"
#include "system/linux/proc/ProcMemInfo.h"

namespace System::Groups {

// The two memory counters that are differenced; the other memory statistics
// are reported as read.
inline constexpr const char* MEMORY_DIFFERENCED[] = {"Page_Faults", "Major_Page_Faults"};
// Whether a memory metric is one of the differenced counters.
bool IsMemoryDifferenced(const std::string& name);
// The host's total memory in bytes, appended to every memory record.
inline constexpr const char* MEMORY_TOTAL_METRIC = "Total";

// The metrics of a memory record, shared with the pod memory group: the two
// differenced counters (when the differences hold them), the rest of the
// reading as read, then "Total".
Common::Metrics::MetricList MemoryRecordMetrics(const Common::Metrics::MetricList& diffs,
                                                const Common::Metrics::MetricList& reading, std::uint64_t total);

// The host's "MemTotal" in bytes, read anew; nothing, after the error line
// "Unable to retrieve fields from file: ", when it cannot be had.
std::optional<std::uint64_t> ReadMemTotal(System::Proc::ProcMemInfo& memInfo);

// The metrics of a memory record with the host's total read anew; nothing,
// after ReadMemTotal's error line, when the total cannot be had.
std::optional<Common::Metrics::MetricList> ReadMemoryRecordMetrics(System::Proc::ProcMemInfo& memInfo,
                                                                   const Common::Metrics::MetricList& diffs,
                                                                   const Common::Metrics::MetricList& reading);

// "Docker_Memory": one record per container and cycle from its first reading
// on: the page-fault counters as growth since the previous reading (from the
// second reading on), the other cgroup memory statistics as read, and the
// host's total memory.
class DockerMemoryGroup : public DockerCGroup {
 public:
  // The resource flag and the collection type are kept by the base; this
  // group does not consult them.
  DockerMemoryGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                    const std::string& streamTopic, bool collectResources,
                    Common::Metrics::CollectionType collectionType);
  ~DockerMemoryGroup() override;

  void PopulateContainer(const System::Docker::Container& container,
                         const boost::posix_time::time_duration& elapsed) override;

 private:
  // Read anew for every container: the host's total can change (memory hot
  // plug, a VM's balloon) and each record carries the value of its moment.
  System::Proc::ProcMemInfo m_memInfo;
};

}  // namespace System::Groups
