#include "system/linux/groups/CGroupCycle.h"

#include <exception>
#include <iterator>
#include <utility>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"

namespace System::Groups::CGroupCycle {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Metrics::Metric;

ItemVisits::ItemVisits(std::map<std::string, ptime>& lastRead, Common::Metrics::MetricMessageList& metrics,
                       const std::string& groupName, const char* kind)
    : m_lastRead(lastRead), m_metrics(metrics), m_groupName(groupName), m_kind(kind), m_smallest(0, 0, 0) {}

void ItemVisits::Visit(const std::string& id, bool& stored, const std::function<void(const time_duration&)>& hook) {
  const ptime now = Common::Utils::Clock::UtcNow();
  time_duration elapsed(0, 0, 0);
  const auto last = m_lastRead.find(id);
  if (last != m_lastRead.end()) {
    elapsed = now - last->second;
    if (m_smallest.is_zero() || (!elapsed.is_zero() && elapsed < m_smallest)) {
      m_smallest = elapsed;
    }
  }

  // An item that stops between discovery and its reading (its files vanish
  // or are cut short) is common wherever containers come and go; it must not
  // cost the other items their records.
  stored = false;
  const auto recordsBefore = m_metrics.size();
  try {
    hook(elapsed);
  } catch (const std::exception& e) {
    m_metrics.erase(m_metrics.begin() + static_cast<std::ptrdiff_t>(recordsBefore), m_metrics.end());
    Common::Logging::Log::Get()(Common::Logging::debug)
        << "Skipping " << m_kind << " " << id << " in this cycle of metric group " << m_groupName
        << ". Reason: " << e.what();
  }
  // The read time always belongs to the stored reading: a cycle without a
  // reading leaves the baseline, and so its time, as it was.
  if (stored) {
    m_lastRead[id] = now;
  }
}

void ComputeDiffs(const std::vector<Metric>& current, const std::vector<Metric>& previous,
                  std::vector<Metric>& results) {
  if (current.size() != previous.size()) {
    return;
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (current[i].GetName() != previous[i].GetName()) {
      return;
    }
  }
  std::vector<Metric> diffs;
  diffs.reserve(current.size());
  for (std::size_t i = 0; i < current.size(); ++i) {
    // Unsigned arithmetic wraps modulo 2^64: a counter that went down gives
    // 2^64 minus the drop, deliberately uncorrected.
    const std::uint64_t value = current[i].GetValue<std::uint64_t>() - previous[i].GetValue<std::uint64_t>();
    diffs.emplace_back(current[i].GetName(), value);
  }
  // Appended only once every value was read, so a metric of the wrong type
  // leaves the result list as it was.
  results.insert(results.end(), std::make_move_iterator(diffs.begin()), std::make_move_iterator(diffs.end()));
}

const std::string* FirstDecrease(const std::vector<Metric>& current, const std::vector<Metric>& previous,
                                 const std::function<bool(const std::string&)>& isCounter) {
  if (current.size() != previous.size()) {
    return nullptr;
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (current[i].GetName() != previous[i].GetName()) {
      return nullptr;
    }
  }
  for (std::size_t i = 0; i < current.size(); ++i) {
    if (isCounter && !isCounter(current[i].GetName())) {
      continue;
    }
    if (current[i].GetValue<std::uint64_t>() < previous[i].GetValue<std::uint64_t>()) {
      return &current[i].GetName();
    }
  }
  return nullptr;
}

bool CountCycle(std::atomic<std::int32_t>& counter, std::int32_t limit) {
  std::int32_t current = counter.load();
  bool reached = false;
  std::int32_t next = 0;
  do {
    reached = current == limit;
    next = reached ? 0 : current + 1;
  } while (!counter.compare_exchange_weak(current, next));
  return reached;
}

}  // namespace System::Groups::CGroupCycle
