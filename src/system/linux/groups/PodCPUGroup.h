#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/groups/PodGroup.h"

namespace System::Groups {

// Name of the per-cycle pod count record and of its one metric.
inline constexpr const char* POD_COUNT_GROUP_NAME = "Pod";
inline constexpr const char* POD_COUNT_METRIC = "Pod_Count";

// "Pod_CPU": per pod, the growth of its throttling, user and system time,
// summed over its containers, and of the host's CPU total since the group's
// previous reading of it; then one "Pod" record counting the pods reported
// in the cycle. A pod's first reading, and its first after its set of
// containers changed, only sets the baseline.
class PodCPUGroup : public PodGroup {
 public:
  // The resource flag and the collection type are kept by the base; this
  // group does not consult them.
  PodCPUGroup(boost::posix_time::time_duration interval, const std::string& groupName, const std::string& streamTopic,
              bool collectResources, Common::Metrics::CollectionType collectionType);
  ~PodCPUGroup() override;

  void PopulatePod(const System::Pod::Pod& pod, const boost::posix_time::time_duration& elapsed) override;
  void PopulateNonResource(const boost::posix_time::time_duration& smallestElapsed) override;
};

}  // namespace System::Groups
