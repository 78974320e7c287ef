#pragma once

// The parts of a cycle that the container and the pod group bases share: the
// visit of each listed item with its elapsed time, the difference of two
// readings, and the shared counter that times the pruning of vanished items.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/Metric.h"
#include "common/metrics/MetricMessage.h"

namespace System::Groups::CGroupCycle {

// Visits the items of one cycle in list order. Each item's hook gets the
// time since the item's last stored reading (zero at its first sighting);
// the smallest of the non-zero ones is the cycle's interval for the
// once-per-cycle record.
class ItemVisits {
 public:
  // `kind` names the item in the skip line ("container", "pod").
  ItemVisits(std::map<std::string, boost::posix_time::ptime>& lastRead, Common::Metrics::MetricMessageList& metrics,
             const std::string& groupName, const char* kind);

  // Runs the hook for one item. The hook sets `stored` when it stored a
  // reading; only then is the item's read time renewed, so that the interval
  // of its next record spans exactly the time its differences cover, also
  // after cycles in which it had nothing to read. A hook that throws skips
  // only this item (logged at debug severity): whatever it appended is taken
  // back, and its stored reading and read time stay as they were.
  void Visit(const std::string& id, bool& stored,
             const std::function<void(const boost::posix_time::time_duration&)>& hook);

  const boost::posix_time::time_duration& Smallest() const { return m_smallest; }

 private:
  std::map<std::string, boost::posix_time::ptime>& m_lastRead;
  Common::Metrics::MetricMessageList& m_metrics;
  const std::string& m_groupName;
  const char* m_kind;
  boost::posix_time::time_duration m_smallest;
};

// Position-by-position growth, modulo 2^64, of lists that line up (same
// length, same name at every position); appends nothing otherwise. Both
// values must be unsigned 64-bit, else std::bad_variant_access, and then the
// result list is left as it was.
void ComputeDiffs(const std::vector<Common::Metrics::Metric>& current,
                  const std::vector<Common::Metrics::Metric>& previous, std::vector<Common::Metrics::Metric>& results);

// The name of the first metric of `current` that is smaller than the one at
// its position in `previous`, or nullptr when none is or the lists do not
// line up; only the names `isCounter` accepts are looked at (all without
// it). A cgroup counter is 64 bits wide and never wraps: one that went down
// belongs to another set of tasks (a container directory missing from a
// pod's sum, a cgroup made anew), so its difference means nothing.
const std::string* FirstDecrease(const std::vector<Common::Metrics::Metric>& current,
                                 const std::vector<Common::Metrics::Metric>& previous,
                                 const std::function<bool(const std::string&)>& isCounter = nullptr);

// Counts one cycle on a counter shared by groups of one kind that run on
// different tasks: true (and the counter back to 0) when it stood at
// `limit`, else it goes up by one. One atomic step, so no count is lost and
// exactly one cycle in limit + 1 gets true.
bool CountCycle(std::atomic<std::int32_t>& counter, std::int32_t limit);

// Erases the entries whose key is not in `present`.
template <typename Map>
void EraseAbsent(Map& map, const std::set<std::string>& present) {
  for (auto it = map.begin(); it != map.end();) {
    if (present.count(it->first) == 0) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace System::Groups::CGroupCycle
