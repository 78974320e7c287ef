/*
 * Holds the shared steps of the cgroup item groups. They difference a stored single- or
 * multi-instance reading against the current one and drop results whose counters went down. They
 * append records while noting which known-resource keys belong to which item, and they prune every
 * per-item map for items no longer listed. DiffStored and MatchStored only read m_prev and
 * m_prevMultiInstance and never store the new reading. m_knownKeysOf is what lets the
 * known-resource keys of a vanished item be forgotten together with its readings.
 */
#include "system/linux/groups/CGroupItemGroup.h"

#include <unordered_set>
#include <utility>

#include "common/logging/Log.h"
#include "common/metrics/CollectionData.h"
#include "system/linux/groups/CGroupCycle.h"

namespace System::Groups {

using boost::posix_time::time_duration;
using Common::Metrics::Metric;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

CGroupItemGroup::CGroupItemGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                                 bool collectResources, Common::Metrics::CollectionType collectionType,
                                 const char* itemKind)
    : MetricGroup(interval, groupName, streamTopic, collectResources),
      m_collectionType(collectionType),
      m_itemKind(itemKind) {}

CGroupItemGroup::~CGroupItemGroup() = default;

// The default writes no once-per-cycle record and ignores the elapsed time.
void CGroupItemGroup::PopulateNonResource(const time_duration& /*smallestElapsed*/) {}

// A static forwarder, so that its address fits CGroupInstances::DiffFunction when passed to Match.
void CGroupItemGroup::ComputeDiffs(const std::vector<Metric>& current, const std::vector<Metric>& previous,
                                   std::vector<Metric>& results) {
  CGroupCycle::ComputeDiffs(current, previous, results);
}

void CGroupItemGroup::EraseAbsentReadings(const std::set<std::string>& present) {
  CGroupCycle::EraseAbsent(m_prev, present);
  CGroupCycle::EraseAbsent(m_prevMultiInstance, present);
  CGroupCycle::EraseAbsent(m_lastRead, present);
  // The known-resource keys of every vanished item are gathered first and handed to
  // ForgetKnownResources in one call. ExpireShared runs last, after the group's own maps are
  // already trimmed.
  std::unordered_set<std::string> forgotten;
  for (auto it = m_knownKeysOf.begin(); it != m_knownKeysOf.end();) {
    if (present.count(it->first) == 0) {
      forgotten.insert(it->second.begin(), it->second.end());
      it = m_knownKeysOf.erase(it);
    } else {
      ++it;
    }
  }
  ForgetKnownResources(forgotten);
  ExpireShared();
}

void CGroupItemGroup::LogWentDown(const std::string& key, const std::string* resource,
                                  const std::string& metric) const {
  auto line = Common::Logging::Log::Get()(Common::Logging::debug);
  line << m_name << " - Counter " << metric << " went down for " << m_itemKind << " " << key;
  if (resource != nullptr) {
    line << " resource " << *resource;
  }
  line << "; its reading is the new baseline";
}

std::optional<MetricList> CGroupItemGroup::DiffStored(const std::string& key, const MetricList& current,
                                                      const std::function<bool()>& restarted,
                                                      const CounterFilter& isCounter) const {
  MetricList diffs;
  const auto previous = m_prev.find(key);
  if (previous != m_prev.end()) {
    const auto& previousMetrics = std::get<0>(previous->second);
    // A length change or a restart leaves diffs empty, and an empty list is returned rather than
    // nullopt. A missing stored reading gives the same result. The restart test is only asked once
    // the lengths match.
    if (previousMetrics.size() == current.size() && !restarted()) {
      ComputeDiffs(current, previousMetrics, diffs);
      // The differences are computed before this test and are discarded on a decrease. An empty
      // isCounter makes every metric count as a counter.
      if (const std::string* down = CGroupCycle::FirstDecrease(current, previousMetrics, isCounter)) {
        LogWentDown(key, nullptr, *down);
        return std::nullopt;
      }
    }
  }
  return diffs;
}

std::vector<CGroupInstances::Matched> CGroupItemGroup::MatchStored(
    const std::string& key, const std::vector<System::Docker::MetricData>& current,
    const std::function<bool()>& restarted) const {
  const auto previous = m_prevMultiInstance.find(key);
  // Short-circuit evaluation means restarted is only asked when a stored reading exists.
  if (previous == m_prevMultiInstance.end() || restarted()) {
    return {};
  }
  std::vector<CGroupInstances::Matched> matched =
      CGroupInstances::Match(previous->second, current, &CGroupItemGroup::ComputeDiffs);
  // Erases in place while walking, keeping the order of the remaining pairs.
  for (auto it = matched.begin(); it != matched.end();) {
    if (it->wentDown.empty()) {
      ++it;
      continue;
    }
    LogWentDown(key, CGroupInstances::ResourceOf(it->properties), it->wentDown);
    it = matched.erase(it);
  }
  return matched;
}

void CGroupItemGroup::AppendRecord(const char* name, const std::string& key, MetricList metrics,
                                   PropertyList properties, const time_duration& elapsed) {
  // The item key is filed under itself in m_knownKeysOf only when AddKnownResource returns true,
  // so EraseAbsentReadings can forget it later.
  if (AddKnownResource(key)) {
    m_knownKeysOf[key].insert(key);
  }
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(Common::Metrics::CollectionData(name, elapsed, 0.0),
                         std::make_pair(std::move(metrics), std::move(properties)));
}

void CGroupItemGroup::AppendInstanceRecords(std::vector<CGroupInstances::Matched> matched, const std::string& key,
                                            const CGroupInstances::RecordNames& names, const time_duration& elapsed) {
  // The lambda files each instance key (item key followed by "Resource") under the item key, so it
  // is forgotten with the item.
  CGroupInstances::AppendRecords(
      std::move(matched), key, names, elapsed,
      [this, &key](const std::string& resource) {
        if (AddKnownResource(resource)) {
          m_knownKeysOf[key].insert(resource);
        }
      },
      [this] { return IsNewData(); }, m_metrics);
}

}  // namespace System::Groups
