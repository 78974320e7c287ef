/*
 * Reports NFS mount read and write activity from the mountstats file as differences between
 * successive readings. GatherStatistics moves the last reading that had mounts into the previous
 * slot and reads the NFS mount points anew. DoCalculations matches current mounts to previous ones
 * by key and differences their READ and WRITE statistics. It emits a per-mount record when
 * resources are collected, plus a summary over all matched mounts. Both calls run in that order
 * each cycle, because DoCalculations works only on the two maps and the interval that
 * GatherStatistics leaves.
 */
#include "system/linux/groups/NfsIOGroup.h"

#include <array>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/logging/Log.h"
#include "common/metrics/Diff.h"
#include "system/linux/FileSystemPrefix.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::debug;
using Common::Logging::fine;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;
using System::Proc::Mount::MountPointOpStatistic;

namespace {

// Eight values per mount, four for each direction.
constexpr std::size_t METRIC_COUNT = 8;

// Metric names in emission order; the values of one mount and the totals
// are kept in this order.
constexpr std::array<const char*, METRIC_COUNT> METRIC_NAMES = {
    "IO_Reads",  "Data_Reads",  "Read_Round_Trip_Time",  "Read_Execution_Time",
    "IO_Writes", "Data_Writes", "Write_Round_Trip_Time", "Write_Execution_Time"};

using Values = std::array<std::uint64_t, METRIC_COUNT>;

// The bytes of an operation count both directions: the request sent and the
// reply received.
Values MountValues(const MountPointOpStatistic& read, const MountPointOpStatistic& write) {
  // For example, 100 bytes sent and 4096 received for reads give a Data_Reads of 4196.
  return {read.GetOperationCount(),  read.GetSentBytes() + read.GetReceivedBytes(),
          read.GetRoundTripTime(),   read.GetExecutionTime(),
          write.GetOperationCount(), write.GetSentBytes() + write.GetReceivedBytes(),
          write.GetRoundTripTime(),  write.GetExecutionTime()};
}

// Each value is named by its position in METRIC_NAMES.
MetricList MakeMetrics(const Values& values) {
  MetricList metrics;
  metrics.reserve(METRIC_COUNT);
  for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
    metrics.emplace_back(METRIC_NAMES[i], values[i]);
  }
  return metrics;
}

}  // namespace

// Every field is differenced from previous to current and the name is taken from current;
// MountValues reports only the count, the byte fields and the two times.
MountPointOpStatistic ComputeOpDiffs(const MountPointOpStatistic& current, const MountPointOpStatistic& previous) {
  using Common::Metrics::Diff::ComputeDiffRollover;
  MountPointOpStatistic diff;
  diff.SetName(current.GetName());
  diff.SetOperationCount(ComputeDiffRollover(previous.GetOperationCount(), current.GetOperationCount()));
  diff.SetRPCTransmissions(ComputeDiffRollover(previous.GetRPCTransmissions(), current.GetRPCTransmissions()));
  diff.SetTimeouts(ComputeDiffRollover(previous.GetTimeouts(), current.GetTimeouts()));
  diff.SetSentBytes(ComputeDiffRollover(previous.GetSentBytes(), current.GetSentBytes()));
  diff.SetReceivedBytes(ComputeDiffRollover(previous.GetReceivedBytes(), current.GetReceivedBytes()));
  diff.SetQueueTime(ComputeDiffRollover(previous.GetQueueTime(), current.GetQueueTime()));
  diff.SetRoundTripTime(ComputeDiffRollover(previous.GetRoundTripTime(), current.GetRoundTripTime()));
  diff.SetExecutionTime(ComputeDiffRollover(previous.GetExecutionTime(), current.GetExecutionTime()));
  diff.SetErrors(ComputeDiffRollover(previous.GetErrors(), current.GetErrors()));
  return diff;
}

NfsIOGroup::NfsIOGroup(const std::string& file, time_duration interval, const std::string& groupName,
                       const std::string& streamTopic, bool collectResources)
    : MetricGroup(interval, groupName, streamTopic, collectResources),
      m_file(file),
      m_procSelfMountstats(m_file),
      m_actualInterval(0, 0, 0) {}

NfsIOGroup::NfsIOGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                       bool collectResources)
    : NfsIOGroup(System::getFSPrefix() + "/proc/self/mountstats", interval, groupName, streamTopic, collectResources) {}

NfsIOGroup::~NfsIOGroup() = default;

void NfsIOGroup::GatherStatistics() {
  // Records from the previous cycle are dropped first.
  m_metrics.clear();
  // Only a reading that had mounts replaces the previous one.
  if (!m_currentValues.empty()) {
    m_previousValues = std::move(m_currentValues);
    m_previousTime = m_currentTime;
    // The moved-from map is cleared so it is certainly empty.
    m_currentValues.clear();
  }
  try {
    m_procSelfMountstats.Read();
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Failure to read " << m_file
                                       << " for NFS IO collection. Reason: " << e.what();
    // Returning leaves m_currentValues empty, so DoCalculations emits nothing and the next cycle
    // keeps the older base.
    return;
  }
  // A reading with no NFS mounts also leaves the map empty, so the older base is kept.
  m_currentValues = m_procSelfMountstats.GetNfsMountPoints();
  m_currentTime = m_procSelfMountstats.GetLastReadTime();
  // Measured between the reader's own read times; with one failed read between good ones 60 s
  // apart each, it is 120 s.
  m_actualInterval = m_previousTime.is_not_a_date_time() ? time_duration(0, 0, 0) : m_currentTime - m_previousTime;
  Log::Get()(debug) << "Collected " << m_currentValues.size() << " NFS mount points.";
}

bool NfsIOGroup::DoCalculations() {
  if (m_currentValues.empty() || m_previousValues.empty()) {
    // Returns true even though no record is made.
    return true;
  }
  auto& log = Log::Get();
  // Value-initialized to zeros; the totals sum only the mounts that were matched.
  Values totals{};
  std::size_t mounts = 0;
  for (const auto& [key, mount] : m_currentValues) {
    mount->log(fine);
    const auto previous = m_previousValues.find(key);
    // A mount that appeared since the base reading has no previous values and joins from the next
    // cycle.
    if (previous == m_previousValues.end()) {
      log(debug) << "NFS IO instance '" << mount->GetDeviceName()
                 << "' did not have a previous snapshot, no values were streamed for this mount point";
      continue;
    }
    log(fine) << "Found matching mount point in the last collection";

    MountPointOpStatistic read;
    MountPointOpStatistic write;
    try {
      read = ComputeOpDiffs(mount->GetStatistic("READ"), previous->second->GetStatistic("READ"));
      write = ComputeOpDiffs(mount->GetStatistic("WRITE"), previous->second->GetStatistic("WRITE"));
    } catch (const std::runtime_error& e) {
      log(debug) << "Failed to find required operation values for NFS mount: " << mount->GetDeviceName()
                 << ". Reason: " << e.what();
      continue;
    }
    read.log(fine);
    write.log(fine);

    const Values values = MountValues(read, write);
    for (std::size_t i = 0; i < METRIC_COUNT; ++i) {
      totals[i] += values[i];
    }
    // Counts matched mounts so that the summary is emitted only when at least one contributed.
    ++mounts;

    if (m_collectResources) {
      // Two mounts of one export share the resource name.
      AddKnownResource(mount->GetDeviceName());
      PropertyList properties;
      properties.emplace_back("Resource", mount->GetDeviceName());
      properties.emplace_back("new_data", IsNewData());
      m_metrics.emplace_back(CollectionData("NFS_IO_By_Mount", m_actualInterval, 0.0),
                             std::make_pair(MakeMetrics(values), std::move(properties)));
    }
  }

  // Unlike the network summary, no summary is emitted when no mount matched.
  if (mounts != 0) {
    PropertyList properties;
    properties.emplace_back("new_data", IsNewData());
    m_metrics.emplace_back(CollectionData("NFS_IO_Summary", m_actualInterval, 0.0),
                           std::make_pair(MakeMetrics(totals), std::move(properties)));
  }
  log(debug) << "Stored " << m_metrics.size() << " NFS IO messages to serialize.";
  return true;
}

}  // namespace System::Groups
