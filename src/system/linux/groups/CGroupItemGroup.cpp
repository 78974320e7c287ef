#include "system/linux/groups/CGroupItemGroup.h"

#include <utility>

#include "common/metrics/CollectionData.h"
#include "system/linux/groups/CGroupCycle.h"

namespace System::Groups {

using boost::posix_time::time_duration;
using Common::Metrics::Metric;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

CGroupItemGroup::CGroupItemGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                                 bool collectResources, Common::Metrics::CollectionType collectionType)
    : MetricGroup(interval, groupName, streamTopic, collectResources), m_collectionType(collectionType) {}

CGroupItemGroup::~CGroupItemGroup() = default;

void CGroupItemGroup::PopulateNonResource(const time_duration& /*smallestElapsed*/) {}

void CGroupItemGroup::ComputeDiffs(const std::vector<Metric>& current, const std::vector<Metric>& previous,
                                   std::vector<Metric>& results) {
  CGroupCycle::ComputeDiffs(current, previous, results);
}

void CGroupItemGroup::EraseAbsentReadings(const std::set<std::string>& present) {
  CGroupCycle::EraseAbsent(m_prev, present);
  CGroupCycle::EraseAbsent(m_prevMultiInstance, present);
  CGroupCycle::EraseAbsent(m_lastRead, present);
}

MetricList CGroupItemGroup::DiffStored(const std::string& key, const MetricList& current,
                                       const std::function<bool()>& restarted) const {
  MetricList diffs;
  const auto previous = m_prev.find(key);
  if (previous != m_prev.end()) {
    const auto& previousMetrics = std::get<0>(previous->second);
    if (previousMetrics.size() == current.size() && !restarted()) {
      ComputeDiffs(current, previousMetrics, diffs);
    }
  }
  return diffs;
}

std::vector<CGroupInstances::Matched> CGroupItemGroup::MatchStored(
    const std::string& key, const std::vector<System::Docker::MetricData>& current,
    const std::function<bool()>& restarted) const {
  const auto previous = m_prevMultiInstance.find(key);
  if (previous == m_prevMultiInstance.end() || restarted()) {
    return {};
  }
  return CGroupInstances::Match(previous->second, current, &CGroupItemGroup::ComputeDiffs);
}

void CGroupItemGroup::AppendRecord(const char* name, const std::string& key, MetricList metrics,
                                   PropertyList properties, const time_duration& elapsed) {
  AddKnownResource(key);
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(Common::Metrics::CollectionData(name, elapsed, 0.0),
                         std::make_pair(std::move(metrics), std::move(properties)));
}

void CGroupItemGroup::AppendInstanceRecords(std::vector<CGroupInstances::Matched> matched, const std::string& key,
                                            const CGroupInstances::RecordNames& names, const time_duration& elapsed) {
  CGroupInstances::AppendRecords(
      std::move(matched), key, names, elapsed, [this](const std::string& resource) { AddKnownResource(resource); },
      [this] { return IsNewData(); }, m_metrics);
}

}  // namespace System::Groups
