#pragma once

#include <mutex>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/groups/PodGroup.h"

namespace System::Groups {

// "Pod_Network_IO_Summary": the pod twin of DockerNetworkIOGroup, over the
// namespaces the pod's tasks reach, bridges and bridge ports left out.
//
// Threads: the pods' set of namespaces read in a cycle and their interface
// cache are one for the process. A cycle holds the family's lock from its
// start to its end, so a high-resolution twin and the standard instance
// never interleave and every cycle starts from a set that holds only the
// host's namespace.
class PodNetworkIOGroup : public PodGroup {
 public:
  // The resource flag and the collection type are kept by the base; this
  // group does not consult them.
  PodNetworkIOGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                    const std::string& streamTopic, bool collectResources,
                    Common::Metrics::CollectionType collectionType);
  ~PodNetworkIOGroup() override;

  void GatherStatistics() override;
  void PopulatePod(const System::Pod::Pod& pod, const boost::posix_time::time_duration& elapsed) override;
  void PrepareGroup() override;

 protected:
  // The interface decisions of pods that are gone go with the pods; runs
  // inside the cycle, under the family's lock.
  void ExpireShared() override;

 public:
  // Held by every pod network cycle, from listing to the last reading.
  static std::mutex& CycleMutex();
};

}  // namespace System::Groups
