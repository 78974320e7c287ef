/*
 * Implements the shared base of metric groups: deciding when a group is due on a grid of interval
 * multiples, turning one cycle's records into JSON objects, and tracking which resources have
 * already been reported. The last-sent time is the only state shared across threads. IsTimeToSend,
 * SetDataSentTimestamp and GetNextSendTime each touch it under one mutex. GetNextSendTime returns
 * not-a-date-time until the first IsTimeToSend call has snapped that time to a grid point.
 */
#include "common/metrics/MetricGroup.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"

namespace Common::Metrics {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

MetricGroup::MetricGroup(time_duration collectionInterval, std::string jsonGroupName, std::string streamTopic,
                         bool collectResources)
    : m_name(std::move(jsonGroupName)),
      m_streamTopic(std::move(streamTopic)),
      m_collectionInterval(collectionInterval),
      m_collectResources(collectResources) {}

MetricGroup::~MetricGroup() = default;

void MetricGroup::Serialize(nlohmann::json& messages) const {
  using nlohmann::json;
  // A null document becomes an empty array so that push_back below appends the records. Room is
  // reserved only when the document is an array.
  if (messages.is_null()) {
    messages = json::array();
  }
  if (messages.is_array()) {
    auto& list = messages.get_ref<json::array_t&>();
    list.reserve(list.size() + m_metrics.size());
  }
  // Truncated to milliseconds: a 5-minute interval is 300000000 microseconds and is written as
  // 300000.
  const std::int64_t expectedIntervalMs = m_collectionInterval.total_microseconds() / 1000;
  for (const auto& [header, content] : m_metrics) {
    const auto& [metrics, properties] = content;

    json metricArray(json::value_t::array);
    auto& metricList = metricArray.get_ref<json::array_t&>();
    metricList.reserve(metrics.size());
    for (const auto& metric : metrics) {
      metricList.emplace_back(json::value_t::object);
      metric.Serialize(metricList.back());
    }

    json propertyArray(json::value_t::array);
    auto& propertyList = propertyArray.get_ref<json::array_t&>();
    propertyList.reserve(properties.size());
    for (const auto& property : properties) {
      propertyList.emplace_back(json::value_t::object);
      property.Serialize(propertyList.back());
    }

    json record(json::value_t::object);
    auto& fields = record.get_ref<json::object_t&>();
    // Inserted in key order, so every hint is the right place.
    fields.emplace_hint(fields.end(), "expected_interval", expectedIntervalMs);
    fields.emplace_hint(fields.end(), "groupName", header.m_name);
    fields.emplace_hint(fields.end(), "interval", header.m_actualInterval.total_microseconds() / 1000);
    fields.emplace_hint(fields.end(), "metrics", std::move(metricArray));
    fields.emplace_hint(fields.end(), "properties", std::move(propertyArray));
    messages.push_back(std::move(record));
  }
}

bool MetricGroup::IsTimeToSend() {
  const std::int64_t intervalUs = m_collectionInterval.total_microseconds();
  if (intervalUs <= 0) {
    // Reachable only with interval validation switched off; there is no grid
    // to place such a group on.
    if (!m_noIntervalLogged.exchange(true)) {
      Common::Logging::Log::Get()(Common::Logging::info)
          << "Metric Group " << m_name << " has a collection interval of 0 and will not be collected.";
    }
    return false;
  }
  const ptime now = Common::Utils::Clock::UtcNow();
  // The lock is taken after the clock read, so it is held only while the last-sent time is read
  // and updated.
  std::lock_guard<std::mutex> lock(m_lastSentMutex);
  if (m_lastSent.is_not_a_date_time()) {
    // The remainder places the group on the grid. With a 5-minute interval at 10:07:30 the
    // remainder is 150 seconds, so the last-sent time becomes 10:05:00, and the call returns false
    // unless the group sends at startup.
    const std::int64_t offsetUs = now.time_of_day().total_microseconds() % intervalUs;
    m_lastSent = now - boost::posix_time::microseconds(offsetUs);
    return offsetUs == 0 || m_sendAtStartup;
  }
  // The comparison is strict: at exactly 10:10:00 the difference equals the interval and the group
  // is not yet due. This is why GetNextSendTime adds one microsecond.
  return (now - m_lastSent) > m_collectionInterval;
}

ptime MetricGroup::GetNextSendTime() const {
  if (m_collectionInterval.total_microseconds() <= 0) {
    return ptime();
  }
  std::lock_guard<std::mutex> lock(m_lastSentMutex);
  // The last-sent time is not-a-date-time until the first IsTimeToSend call places the group.
  if (m_lastSent.is_special()) {
    return ptime();
  }
  return m_lastSent + m_collectionInterval + boost::posix_time::microseconds(1);
}

void MetricGroup::SetDataSentTimestamp(ptime timestamp) {
  std::lock_guard<std::mutex> lock(m_lastSentMutex);
  m_lastSent = timestamp;
}

ptime MetricGroup::GetDataSentTimestamp() const {
  std::lock_guard<std::mutex> lock(m_lastSentMutex);
  return m_lastSent;
}

ptime MetricGroup::GetGridPoint(const ptime& time) const {
  const std::int64_t intervalUs = m_collectionInterval.total_microseconds();
  if (intervalUs <= 0 || time.is_special()) {
    return time;
  }
  // With a 5-minute interval, 10:07:30 maps to 10:05:00, and 10:05:00 maps to itself.
  return time - boost::posix_time::microseconds(time.time_of_day().total_microseconds() % intervalUs);
}

bool MetricGroup::IsNewHour(const ptime& time) {
  // Only the hour of day is compared, so 10:59 and 10:01 on the next day count as the same hour
  // and return false.
  if (m_lastHour.is_not_a_date_time() || m_lastHour.time_of_day().hours() != time.time_of_day().hours()) {
    m_lastHour = time;
    return true;
  }
  return false;
}

void MetricGroup::LogCollectionNotFinishedWithinInterval() {
  if (m_cacheHour.Pass()) {
    Common::Logging::Log::Get()(Common::Logging::warning)
        << "Metric Group " << m_name << " was not finished when it's next scheduled interval occurred.";
  }
}

std::string MetricGroup::DebugDump(const std::string& osName) const {
  std::string out;
  const std::string prefix = osName + "," + m_name + ",";
  for (const auto& [header, content] : m_metrics) {
    const auto& [metrics, properties] = content;
    for (const auto& metric : metrics) {
      out += prefix + "METRIC," + metric.m_name + "," + metric.GetValueAsString() + "\n";
    }
    for (const auto& property : properties) {
      out += prefix + "PROPERTY," + property.m_name + "," + property.m_value + "\n";
    }
  }
  return out;
}

bool MetricGroup::AddKnownResource(const std::string& resource) {
  // A name already in the index changes nothing, so neither the list nor the new-data flag is
  // touched.
  if (!m_knownResourceIndex.insert(resource).second) {
    return false;
  }
  m_knownResources.push_back(resource);
  // Raises the flag that IsNewData reports for every record.
  m_firstSend = true;
  return true;
}

std::size_t MetricGroup::ForgetKnownResources(const std::function<bool(const std::string&)>& gone) {
  // Compacted by hand: the index needs the names of the forgotten entries,
  // which remove_if would leave moved-from.
  std::size_t kept = 0;
  // i visits every entry while kept trails behind it. Each survivor moves down at most once, and a
  // forgotten name is erased from the index before a later survivor overwrites its slot.
  for (std::size_t i = 0; i < m_knownResources.size(); ++i) {
    if (gone(m_knownResources[i])) {
      m_knownResourceIndex.erase(m_knownResources[i]);
    } else {
      if (kept != i) {
        m_knownResources[kept] = std::move(m_knownResources[i]);
      }
      ++kept;
    }
  }
  // Counted before the resize drops the moved-from tail.
  const std::size_t forgotten = m_knownResources.size() - kept;
  m_knownResources.resize(kept);
  return forgotten;
}

std::size_t MetricGroup::ForgetKnownResources(const std::unordered_set<std::string>& resources) {
  // An empty set cannot match any name, so the scan is skipped.
  if (resources.empty()) {
    return 0;
  }
  return ForgetKnownResources([&resources](const std::string& known) { return resources.count(known) != 0; });
}

}  // namespace Common::Metrics
