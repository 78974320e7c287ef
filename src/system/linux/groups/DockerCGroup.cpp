#include "system/linux/groups/DockerCGroup.h"

#include <exception>
#include <iterator>
#include <utility>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "system/linux/docker/ContainerFactory.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::debug;
using Common::Logging::Log;
using Common::Metrics::Metric;

std::atomic<std::int32_t> DockerCGroup::expirationCounter{0};

namespace {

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

}  // namespace

DockerCGroup::DockerCGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                           bool collectResources, Common::Metrics::CollectionType collectionType)
    : MetricGroup(interval, groupName, streamTopic, collectResources),
      m_collectionType(collectionType),
      m_listContainers(&System::Docker::ContainerFactory::GetAllContainers) {}

DockerCGroup::~DockerCGroup() = default;

void DockerCGroup::PopulateNonResource(const time_duration& /*smallestElapsed*/) {}

void DockerCGroup::GatherStatistics() {
  m_metrics.clear();
  const ContainerList containers = m_listContainers();
  if (containers.empty()) {
    return;
  }
  PrepareGroup();

  time_duration smallest(0, 0, 0);
  for (const auto& container : containers) {
    const std::string& id = container.GetContainerID();
    const ptime now = Common::Utils::Clock::UtcNow();
    time_duration elapsed(0, 0, 0);
    const auto last = m_lastRead.find(id);
    if (last != m_lastRead.end()) {
      elapsed = now - last->second;
      if (smallest.is_zero() || (!elapsed.is_zero() && elapsed < smallest)) {
        smallest = elapsed;
      }
    }

    // A container that stops between discovery and its reading (its files
    // vanish or are cut short) is common wherever containers come and go;
    // it must not cost the other containers their records.
    m_stored = false;
    const auto recordsBefore = m_metrics.size();
    try {
      PopulateContainer(container, elapsed);
    } catch (const std::exception& e) {
      m_metrics.erase(m_metrics.begin() + static_cast<std::ptrdiff_t>(recordsBefore), m_metrics.end());
      Log::Get()(debug) << "Skipping container " << id << " in this cycle of metric group " << m_name
                        << ". Reason: " << e.what();
    }
    // The read time always belongs to the stored reading: a cycle without a
    // reading leaves the baseline, and so its time, as it was.
    if (m_stored) {
      m_lastRead[id] = now;
    }
  }

  PopulateNonResource(smallest);

  if (CountCycle()) {
    CheckExpiredContainers(containers);
  }
}

bool DockerCGroup::CountCycle() {
  std::int32_t current = expirationCounter.load();
  bool expire = false;
  std::int32_t next = 0;
  do {
    expire = current == EXPIRY_CYCLES;
    next = expire ? 0 : current + 1;
  } while (!expirationCounter.compare_exchange_weak(current, next));
  return expire;
}

void DockerCGroup::CheckExpiredContainers(const ContainerList& containers) {
  std::set<std::string> present;
  for (const auto& container : containers) {
    present.insert(container.GetContainerID());
  }
  // The read time and the processes go too, so that the maps stay bounded
  // as containers come and go; a container listed again after this is a
  // first sighting. The known-resource list keeps its keys, so such a
  // container's records do not count as new data again.
  EraseAbsent(m_prev, present);
  EraseAbsent(m_prevMultiInstance, present);
  EraseAbsent(m_lastRead, present);
  EraseAbsent(m_containerIdToPids, present);
}

void DockerCGroup::ComputeDiffs(const std::vector<Metric>& current, const std::vector<Metric>& previous,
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

bool DockerCGroup::isContainerNewStarted(const std::string& containerID, const PidSet& pids) const {
  const auto stored = m_containerIdToPids.find(containerID);
  if (stored == m_containerIdToPids.end()) {
    return true;
  }
  for (const auto pid : pids) {
    if (stored->second.count(pid) != 0) {
      return false;
    }
  }
  return true;
}

void DockerCGroup::StoreReading(const std::string& containerID, PidSet pids, System::Docker::MetricData reading) {
  m_containerIdToPids[containerID] = std::move(pids);
  m_prev[containerID] = std::move(reading);
  m_stored = true;
}

void DockerCGroup::StoreReadings(const std::string& containerID, PidSet pids,
                                 std::vector<System::Docker::MetricData> readings) {
  m_containerIdToPids[containerID] = std::move(pids);
  m_prevMultiInstance[containerID] = std::move(readings);
  m_stored = true;
}

}  // namespace System::Groups
