#pragma once

#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/groups/DockerCGroup.h"

namespace System::Groups {

// "Docker_Network_IO": from a container's second reading on, one
// "Docker_Network_IO_Summary" record with the growth of the traffic counters
// of the network namespaces its tasks reach. Each namespace counts once per
// cycle, for the first container that reaches it; the host's own never.
//
// Threads: the set of namespaces read in a cycle is one for the process. A
// cycle holds the family's lock from its start to its end, so a
// high-resolution twin and the standard instance never interleave and every
// cycle starts from a set that holds only the host's namespace.
class DockerNetworkIOGroup : public DockerCGroup {
 public:
  // The resource flag and the collection type are kept by the base; this
  // group does not consult them.
  DockerNetworkIOGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                       const std::string& streamTopic, bool collectResources,
                       Common::Metrics::CollectionType collectionType);
  ~DockerNetworkIOGroup() override;

  void GatherStatistics() override;
  void PrepareGroup() override;
  void PopulateContainer(const System::Docker::Container& container,
                         const boost::posix_time::time_duration& elapsed) override;

  // Held by every container network cycle, from listing to the last reading.
  static std::mutex& CycleMutex();
};

}  // namespace System::Groups
