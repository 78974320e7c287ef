#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/ISerializeable.h"
#include "common/metrics/MetricMessage.h"
#include "common/utils/HourlyGate.h"

namespace Common::Metrics {

// Base of every metric group. The scheduler asks it when it is due (on a grid
// of multiples of its interval counted from UTC midnight) and runs one cycle
// at a time: GatherStatistics, DoCalculations, PostProcess, then hands it to
// the Kafka client, which calls Serialize.
//
// Threads: the scheduler thread calls IsTimeToSend, SetDataSentTimestamp and
// LogCollectionNotFinishedWithinInterval; at most one collection task at a
// time calls everything else. Only the last-sent time is shared between the
// two, so only it is guarded.
class MetricGroup : public Common::ISerializeable {
 public:
  MetricGroup(boost::posix_time::time_duration collectionInterval, std::string jsonGroupName, std::string streamTopic,
              bool collectResources);
  ~MetricGroup() override;
  MetricGroup(const MetricGroup&) = delete;
  MetricGroup& operator=(const MetricGroup&) = delete;

  // Appends one JSON object per record of the current cycle. A string-valued
  // metric throws; the objects appended before it stay.
  void Serialize(nlohmann::json& messages) const override;
  virtual bool IsContainerGroup() const { return false; }
  virtual void GatherStatistics() = 0;
  // False when the cycle has nothing to send.
  virtual bool DoCalculations() = 0;
  virtual void PostProcess() {}

  const std::string& GetName() const { return m_name; }
  const std::string& GetStreamTopic() const { return m_streamTopic; }
  const boost::posix_time::time_duration& GetCollectionInterval() const { return m_collectionInterval; }
  bool GetCollectResources() const { return m_collectResources; }
  const MetricMessageList& GetMetrics() const { return m_metrics; }

  // Whether the group is due now. The first call places the group on the
  // grid. A group without a positive interval is never due.
  bool IsTimeToSend();
  // The first moment at which IsTimeToSend holds: one interval and one tick
  // after the last-sent time. Not a date-time while the group is not yet on
  // the grid (it must be asked now) or has no positive interval (never due).
  boost::posix_time::ptime GetNextSendTime() const;
  void SetDataSentTimestamp(boost::posix_time::ptime timestamp);
  boost::posix_time::ptime GetDataSentTimestamp() const;

  // The latest grid point not after the given time: the time minus (time of
  // day modulo interval). Without a positive interval the time itself.
  boost::posix_time::ptime GetGridPoint(const boost::posix_time::ptime& time) const;

  // "true"/"false" of the new-data flag, the value of every record's "new_data".
  std::string IsNewData() const { return m_firstSend ? "true" : "false"; }
  void SetNewData(bool sendNewData) { m_firstSend = sendNewData; }
  // True when the time lies in another UTC hour of day than the one last
  // recorded (or none is recorded yet); records the time then. The date is
  // deliberately ignored.
  bool IsNewHour(const boost::posix_time::ptime& time);

  // Warning about an overrunning cycle, limited to once per UTC hour of day.
  void LogCollectionNotFinishedWithinInterval();

  // The records as CSV lines for the metric dump.
  std::string DebugDump(const std::string& osName) const;

 protected:
  // Appends the resource to m_knownResources and raises the new-data flag
  // when it has not been reported before; returns whether it was new. Looked
  // up in constant time: groups that see many short-lived resources
  // (containers, pods) ask once per record.
  bool AddKnownResource(const std::string& resource);
  // Forgets the known resources for which `gone` holds (or the given ones),
  // keeping the order of the others, so that the list stays bounded where
  // resources come and go; one reported again later is new again. Returns
  // how many were forgotten.
  std::size_t ForgetKnownResources(const std::function<bool(const std::string&)>& gone);
  std::size_t ForgetKnownResources(const std::unordered_set<std::string>& resources);

  std::string m_name;
  std::string m_streamTopic;
  boost::posix_time::time_duration m_collectionInterval;
  bool m_collectResources;
  MetricMessageList m_metrics;

 private:
  mutable std::mutex m_lastSentMutex;
  // Grid point of the last completed cycle, or launch time of the running or
  // last failed one; written by the scheduler thread and by the task.
  boost::posix_time::ptime m_lastSent;

 protected:
  boost::posix_time::ptime m_lastHour;
  // In the order first reported; written only through AddKnownResource and
  // ForgetKnownResources, which keep the index beside it.
  std::vector<std::string> m_knownResources;
  std::unordered_set<std::string> m_knownResourceIndex;
  bool m_firstSend = true;
  bool m_sendAtStartup = false;
  Common::Utils::HourlyGate m_cacheHour;  // the overrun warning, once per UTC hour

 private:
  std::atomic<bool> m_noIntervalLogged{false};
};

}  // namespace Common::Metrics
