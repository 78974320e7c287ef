#include "system/linux/groups/PodDiskIOGroup.h"

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "system/linux/pods/PodConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;

PodDiskIOGroup::PodDiskIOGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                               bool collectResources, Common::Metrics::CollectionType collectionType)
    : PodGroup(interval, groupName, streamTopic, collectResources, collectionType) {}

PodDiskIOGroup::~PodDiskIOGroup() = default;

void PodDiskIOGroup::PopulatePod(const System::Pod::Pod& pod, const time_duration& elapsed) {
  std::vector<std::string> directories;
  std::vector<System::Pod::MetricData> reading = pod.GetIOData(m_collectResources, &directories);
  if (reading.empty()) {
    // No block I/O directory, or no device in it: the baseline stays.
    return;
  }
  // A device shows once per container directory that used it; each is
  // differenced against the same directory's previous counters, whichever
  // directory reported the device first.
  for (std::size_t i = 0; i < reading.size() && i < directories.size(); ++i) {
    if (!directories[i].empty()) {
      std::get<1>(reading[i]).emplace_back(CGroupInstances::SOURCE_PROPERTY, directories[i]);
    }
  }
  namespace Disk = System::Pod::Constants::Disk;
  ReportInstances(pod, std::move(reading), {Disk::RESOURCE_GROUP_NAME, Disk::SUMMARY_GROUP_NAME}, elapsed);
}

}  // namespace System::Groups
