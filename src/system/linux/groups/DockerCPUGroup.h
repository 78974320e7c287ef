#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/groups/DockerCGroup.h"

namespace System::Groups {

// Name of the per-cycle container count record and of its one metric.
inline constexpr const char* DOCKER_COUNT_GROUP_NAME = "Docker";
inline constexpr const char* DOCKER_COUNT_METRIC = "Container_Count";

// "Docker_CPU": per container, the growth of its throttling, user and system
// time and of the host's CPU total since the group's previous reading of it;
// then one "Docker" record counting the containers reported in the cycle.
// A container's first reading, and its first after a restart, only sets the
// baseline.
class DockerCPUGroup : public DockerCGroup {
 public:
  // The resource flag and the collection type are kept by the base; this
  // group does not consult them.
  DockerCPUGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                 const std::string& streamTopic, bool collectResources, Common::Metrics::CollectionType collectionType);
  ~DockerCPUGroup() override;

  void PopulateContainer(const System::Docker::Container& container,
                         const boost::posix_time::time_duration& elapsed) override;
  void PopulateNonResource(const boost::posix_time::time_duration& smallestElapsed) override;
};

}  // namespace System::Groups
