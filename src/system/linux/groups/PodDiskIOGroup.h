#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/groups/PodGroup.h"

namespace System::Groups {

// "Pod_Disk_IO_Summary": the pod twin of DockerDiskIOGroup. A pod lists a
// device once per container directory that has counters for it; the n-th
// stored instance of a device pairs with the n-th current one, so each
// directory's counters are differenced against its own, and all of them are
// filed under one known-resource key (pod id + device).
class PodDiskIOGroup : public PodGroup {
 public:
  // The collection type is kept by the base; this group does not consult it.
  PodDiskIOGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                 const std::string& streamTopic, bool collectResources, Common::Metrics::CollectionType collectionType);
  ~PodDiskIOGroup() override;

  void PopulatePod(const System::Pod::Pod& pod, const boost::posix_time::time_duration& elapsed) override;
};

}  // namespace System::Groups
