#pragma once

// Shared by the container and pod groups that read several instances per
// container or pod (block I/O per device, network): pairing a stored
// reading's instances with the current ones, and the records made from the
// pairs.

#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/CollectionData.h"
#include "common/metrics/MetricMessage.h"
#include "system/linux/docker/Container.h"
#include "system/linux/docker/DockerConstants.h"

namespace System::Groups::CGroupInstances {

inline constexpr const char* RESOURCE_PROPERTY = "Resource";
// Names the directory an instance was read from where one reading holds the
// same "Resource" once per directory (a pod's container directories). It
// only pairs instances and never reaches a record.
inline constexpr const char* SOURCE_PROPERTY = "Source_Directory";
using System::Docker::Constants::SUMMARY_RESOURCE;

// One instance: its metrics and its properties ("Resource" first).
using Instance = System::Docker::MetricData;
using DiffFunction = void (*)(const Common::Metrics::MetricList& current, const Common::Metrics::MetricList& previous,
                              Common::Metrics::MetricList& results);

// The differences of one matched instance and the current instance's
// properties; `wentDown` names the first counter that is smaller than in
// the previous instance (empty when none is).
struct Matched {
  Common::Metrics::MetricList diffs;
  Common::Metrics::PropertyList properties;
  std::string wentDown;
};

// The value of the first "Resource" property, or nullptr without one.
const std::string* ResourceOf(const Common::Metrics::PropertyList& properties);

// In the order of the previous instances: a previous instance pairs with the
// current instance of the same "Resource" and the same source directory
// (SOURCE_PROPERTY, empty without one), so that a pod listing one device
// once per container directory differences each directory's counters
// against its own, whichever directory reported the device first. Should a
// reading hold one pair of values twice, the n-th previous takes the n-th
// current. A previous instance without a partner (the device or the
// directory is gone) gives nothing; a current instance without one (seen for
// the first time) waits for the next cycle. Lists that do not line up give
// an empty difference list, still paired.
std::vector<Matched> Match(const std::vector<Instance>& previous, const std::vector<Instance>& current,
                           DiffFunction diff);

// How the records of one group family are named.
struct RecordNames {
  const char* resource;  // per device or interface
  const char* summary;   // the instance whose "Resource" is "summary"
};

// Appends one record per matched instance, in order. The known-resource key
// is the container or pod key followed by the "Resource" value; addKnown
// raises the group's new-data flag for a key not reported before, and
// newData gives the "new_data" text after that. The summary instance loses
// its "Resource"; no record keeps a source directory.
template <typename AddKnown, typename NewData>
void AppendRecords(std::vector<Matched> matched, const std::string& key, const RecordNames& names,
                   const boost::posix_time::time_duration& elapsed, AddKnown addKnown, NewData newData,
                   Common::Metrics::MetricMessageList& records) {
  for (auto& [diffs, properties, wentDown] : matched) {
    const std::string* resource = ResourceOf(properties);
    const std::string value = resource != nullptr ? *resource : std::string();
    addKnown(key + value);
    const char* name = names.resource;
    for (auto it = properties.begin(); it != properties.end(); ++it) {
      if (it->GetName() == SOURCE_PROPERTY) {
        properties.erase(it);
        break;
      }
    }
    if (value == SUMMARY_RESOURCE) {
      for (auto it = properties.begin(); it != properties.end(); ++it) {
        if (it->GetName() == RESOURCE_PROPERTY) {
          properties.erase(it);
          break;
        }
      }
      name = names.summary;
    }
    properties.emplace_back("new_data", newData());
    records.emplace_back(Common::Metrics::CollectionData(name, elapsed, 0.0),
                         std::make_pair(std::move(diffs), std::move(properties)));
  }
}

}  // namespace System::Groups::CGroupInstances
