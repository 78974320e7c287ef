#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/groups/PodGroup.h"
#include "system/linux/proc/ProcMemInfo.h"

namespace System::Groups {

// "Pod_Memory": the pod twin of DockerMemoryGroup, over the memory
// statistics summed over the pod's container directories. A pod counts as
// restarted when its set of container ids changed.
class PodMemoryGroup : public PodGroup {
 public:
  // The resource flag and the collection type are kept by the base; this
  // group does not consult them.
  PodMemoryGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                 const std::string& streamTopic, bool collectResources, Common::Metrics::CollectionType collectionType);
  ~PodMemoryGroup() override;

  void PopulatePod(const System::Pod::Pod& pod, const boost::posix_time::time_duration& elapsed) override;

 private:
  // Read anew for every pod, as in the container group.
  System::Proc::ProcMemInfo m_memInfo;
};

}  // namespace System::Groups
