#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/CollectionType.h"
#include "common/metrics/Metric.h"
#include "common/metrics/MetricGroup.h"
#include "system/linux/docker/Container.h"
#include "system/linux/groups/CGroupCycle.h"
#include "system/linux/groups/CGroupInstances.h"

namespace System::Groups {

// What the container base (DockerCGroup) and the pod base (PodGroup) keep
// alike: the previous raw readings and read times by item key, and the steps
// that turn a reading into records. The bases add how items are listed, keyed
// and tested for a restart; the counter groups above them speak only in these
// steps, so the container and the pod group of one kind read the same.
class CGroupItemGroup : public Common::Metrics::MetricGroup {
 public:
  ~CGroupItemGroup() override;

  bool DoCalculations() override { return true; }

  // Called once per cycle before the first item, only when there is one.
  virtual void PrepareGroup() {}
  // Called once per cycle after the last item, only when there was one, with
  // the smallest non-zero elapsed time of the cycle (zero when every item was
  // new).
  virtual void PopulateNonResource(const boost::posix_time::time_duration& smallestElapsed);

  // Position-by-position growth, modulo 2^64, of lists that line up (same
  // length, same name at every position); appends nothing otherwise. Both
  // values must be unsigned 64-bit, else std::bad_variant_access.
  static void ComputeDiffs(const std::vector<Common::Metrics::Metric>& current,
                           const std::vector<Common::Metrics::Metric>& previous,
                           std::vector<Common::Metrics::Metric>& results);

  Common::Metrics::CollectionType GetCollectionType() const { return m_collectionType; }

 protected:
  // `itemKind` names an item in log lines ("container", "pod").
  CGroupItemGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                  const std::string& streamTopic, bool collectResources, Common::Metrics::CollectionType collectionType,
                  const char* itemKind);

  // Which metrics of a reading are cumulative counters (all when empty).
  using CounterFilter = std::function<bool(const std::string&)>;

  // The body of one cycle over the listed items: nothing without items;
  // else PrepareGroup, each item's hook in list order with the time since
  // its last stored reading (CGroupCycle::ItemVisits), PopulateNonResource,
  // and one count on the family's shared counter. True when that count says
  // the stored samples of vanished items are to be dropped now.
  template <typename Item, typename KeyOf, typename Populate>
  bool VisitItems(const std::vector<Item>& items, const char* kind, KeyOf keyOf, Populate populate,
                  std::atomic<std::int32_t>& counter, std::int32_t expiryCycles) {
    if (items.empty()) {
      return false;
    }
    PrepareGroup();

    CGroupCycle::ItemVisits visits(m_lastRead, m_metrics, m_name, kind);
    for (const auto& item : items) {
      visits.Visit(keyOf(item), m_stored,
                   [&](const boost::posix_time::time_duration& elapsed) { populate(item, elapsed); });
    }

    PopulateNonResource(visits.Smallest());
    return CGroupCycle::CountCycle(counter, expiryCycles);
  }

  // Drops the readings, read times and known resources of the keys that are
  // not in `present`, so that what the group keeps stays bounded as items
  // come and go; an item listed again after this is a first sighting, and
  // its first record carries "new_data" "true" again. Then ExpireShared.
  void EraseAbsentReadings(const std::set<std::string>& present);
  // Called at the end of an expiry, on this group's task, for state that the
  // group fills for its items outside its own maps.
  virtual void ExpireShared() {}

  // The growth of a single-instance reading since the item's stored one:
  // empty at its first reading, when the two lists differ in length, or
  // when `restarted` says so (asked only when the lengths match). Nothing
  // at all (no record this cycle, a debug line) when one of the counters
  // that `isCounter` names went down.
  std::optional<Common::Metrics::MetricList> DiffStored(const std::string& key,
                                                        const Common::Metrics::MetricList& current,
                                                        const std::function<bool()>& restarted,
                                                        const CounterFilter& isCounter) const;
  // The pairs of a multi-instance reading with the item's stored instances:
  // none at its first reading or when `restarted` says so (asked only when
  // there is a stored reading). A pair one of whose counters went down is
  // left out, with a debug line.
  std::vector<CGroupInstances::Matched> MatchStored(const std::string& key,
                                                    const std::vector<System::Docker::MetricData>& current,
                                                    const std::function<bool()>& restarted) const;

  // Appends the item's record under `name`, its key counted as a known
  // resource and "new_data" added to its properties.
  void AppendRecord(const char* name, const std::string& key, Common::Metrics::MetricList metrics,
                    Common::Metrics::PropertyList properties, const boost::posix_time::time_duration& elapsed);
  // Appends one record per matched instance (CGroupInstances::AppendRecords).
  void AppendInstanceRecords(std::vector<CGroupInstances::Matched> matched, const std::string& key,
                             const CGroupInstances::RecordNames& names,
                             const boost::posix_time::time_duration& elapsed);

  std::map<std::string, boost::posix_time::ptime> m_lastRead;
  std::map<std::string, System::Docker::MetricData> m_prev;
  std::map<std::string, std::vector<System::Docker::MetricData>> m_prevMultiInstance;
  Common::Metrics::CollectionType m_collectionType;
  bool m_stored = false;  // the current hook stored a reading
  // The known-resource keys reported for each item key (the key itself, or
  // the key followed by an instance's "Resource"), so that the expiry can
  // forget them with the item.
  std::map<std::string, std::set<std::string>> m_knownKeysOf;

 private:
  // Logs that a counter of an item went down and its reading is the new
  // baseline.
  void LogWentDown(const std::string& key, const std::string* resource, const std::string& metric) const;

  const char* m_itemKind;
};

}  // namespace System::Groups
