#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/groups/DockerCGroup.h"

namespace System::Groups {

// "Docker_Disk_IO": from a container's second reading on, the growth of its
// block I/O counters per device ("Docker_Disk_IO_By_Disk", when resources
// are collected) and summed over its devices ("Docker_Disk_IO_Summary").
class DockerDiskIOGroup : public DockerCGroup {
 public:
  // The collection type is kept by the base; this group does not consult it.
  DockerDiskIOGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                    const std::string& streamTopic, bool collectResources,
                    Common::Metrics::CollectionType collectionType);
  ~DockerDiskIOGroup() override;

  void PopulateContainer(const System::Docker::Container& container,
                         const boost::posix_time::time_duration& elapsed) override;
};

}  // namespace System::Groups
