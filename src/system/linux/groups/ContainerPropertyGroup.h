#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"

namespace System::Groups {

// Time between two sends of every known container, milliseconds.
inline constexpr std::int64_t ALL_CONTAINER_PROPERTIES_SEND_INTERVAL = 3600000;

// The listing commands, tried in this order until one lists a container.
// Their error streams are merged so that a missing tool shows as the
// shell's "not found" answer.
extern const char* const GetContainerDataKubectl;
extern const char* const GetContainerDataDocker;
extern const char* const GetContainerDataPodman;
extern const char* const GetContainerDataCrictl;

struct ContainerData {
  std::string name;
  std::string image;
  bool isNew = true;  // until its first record has been made
};

// Container identifier -> what a listing tells about it.
using ContainerListing = std::map<std::string, ContainerData>;

// The text halves of the listing sources, for tests and fuzzing.
//
// Whether a command's output is an answer rather than a listing: empty
// output is; three lines or more never are; otherwise the first phrase of
// expectedErrors found in it decides (and is logged).
bool OutputContainsError(const std::string& command, const std::string& output,
                         const std::vector<std::string>& expectedErrors);
// kubectl's pod list: every container status of every pod. Returns the
// number of entries read; raises the JSON library's errors for a document
// that does not parse or a member of the wrong type.
std::size_t ReadKubectlContainers(const std::string& output, ContainerListing& listing);
// crictl's container list; an element without "id" is skipped. Raises as above.
std::size_t ReadCrictlContainers(const std::string& output, ContainerListing& listing);
// docker's and podman's tab-separated lines of identifier, name and image;
// other lines are ignored. Returns the number of lines read.
std::size_t ReadListingLines(const std::string& output, ContainerListing& listing);

// The "Container_Properties" group: identifier, name and image of each
// container the host's tools list, sent when a container is first listed and
// for every known container once an hour. Sent at start-up. Each cycle runs
// up to four listing commands on its collect task, one after another.
class ContainerPropertyGroup : public Common::Metrics::MetricGroup {
 public:
  ContainerPropertyGroup(boost::posix_time::time_duration collectionInterval, const std::string& jsonGroupName,
                         const std::string& streamTopic, bool collectResources);
  ~ContainerPropertyGroup() override;

  void GatherStatistics() override;
  bool DoCalculations() override { return true; }

  // For tests: the milliseconds accumulated towards the next full send.
  std::int64_t MillisecondsSinceFullSend() const { return m_lastAllSent; }

 private:
  void updateContainersData();
  void gatherContainersStats(const boost::posix_time::time_duration& actualInterval, bool skipOldContainers);

  boost::posix_time::ptime m_lastRead;
  std::int64_t m_lastAllSent = 0;
  ContainerListing m_runningContainers;
};

}  // namespace System::Groups
