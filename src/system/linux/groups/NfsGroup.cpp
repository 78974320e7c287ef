/*
 * Counts NFSv4 client procedures and server operations per interval from the rpc statistics files.
 * The constructor decides once, by whether each file exists, which sides are collected.
 * GatherStatistics runs the Side helper for each collected side; it shifts the last usable reading
 * into the previous slot and reads a new one. DoCalculations then differences the two readings of
 * each side counter by counter and emits at most one record per side. Client and server keep
 * separate maps, times and intervals, so a failure on one side leaves the other untouched.
 */
#include "system/linux/groups/NfsGroup.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "common/logging/Log.h"
#include "common/metrics/Diff.h"
#include "system/linux/FileSystemPrefix.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

namespace {

// Anything at the path counts, whatever its type.
bool Exists(const std::string& path) {
  // Errors go into the ignored code instead of being thrown; only a not_found type counts as
  // absent.
  std::error_code ignored;
  return std::filesystem::status(path, ignored).type() != std::filesystem::file_type::not_found;
}

// The time between the two readings a difference comes from.
time_duration Between(const ptime& previous, const ptime& current) {
  // If either time is unset, as on the first usable reading, the interval is zero.
  if (previous.is_not_a_date_time() || current.is_not_a_date_time()) {
    return time_duration(0, 0, 0);
  }
  return current - previous;
}

// One reading of one side. The previous map and its time are only replaced
// by a usable reading, so that after a failed one the next good reading is
// differenced against the last good one, over the whole time between them.
struct Side {
  // Every member refers to one side's members of the group, so Collect updates that side in place;
  // a Side lives only for one call.
  const char* word;
  const char* label;
  const std::string& file;
  System::Proc::ProcNetRpcNfs& reader;
  NfsGroup::Values& current;
  NfsGroup::Values& previous;
  ptime& currentTime;
  ptime& previousTime;
  time_duration& interval;

  void Collect() const {
    if (!current.empty()) {
      previous = std::move(current);
      previousTime = currentTime;
      current.clear();
    }
    try {
      reader.Read();
    } catch (const std::exception& e) {
      Log::Get()(Common::Logging::error) << "Failure to read " << file << " for NFS " << word
                                         << " collection. Reason: " << e.what();
      // Returning leaves current empty, so DoCalculations skips this side this cycle and the next
      // Collect keeps the older base.
      return;
    }
    try {
      current = reader.GetValues(label);
    } catch (const std::exception& e) {
      Log::Get()(Common::Logging::debug) << "Failure to read values from " << file << " for NFS " << word
                                         << " collection. Reason: " << e.what();
      current.clear();
      return;
    }
    // The time comes from the reader's own read time. With one unusable reading between two good
    // ones 60 s apart each, the interval is 120 s.
    currentTime = reader.GetLastReadTime();
    interval = Between(previousTime, currentTime);
  }
};

// number is the counter's index in the line; a counter missing from either reading adds nothing.
void AddDiffMetric(const NfsGroup::Values& previous, const NfsGroup::Values& current, MetricList& metrics,
                   const std::string& name, std::uint64_t number) {
  const auto before = previous.find(number);
  const auto now = current.find(number);
  if (before == previous.end() || now == current.end()) {
    return;
  }
  metrics.emplace_back(name, Common::Metrics::Diff::ComputeDiffRollover(before->second, now->second));
}

}  // namespace

// The readers are built from the two path members, which the class declares before them, so the
// paths are already set when the readers receive them.
NfsGroup::NfsGroup(const std::string& rpcDirectory, time_duration interval, const std::string& groupName,
                   const std::string& streamTopic, bool collectResources)
    : MetricGroup(interval, groupName, streamTopic, collectResources),
      m_serverFile(rpcDirectory + "/nfsd"),
      m_clientFile(rpcDirectory + "/nfs"),
      m_procNfsClient(m_clientFile),
      m_procNfsServer(m_serverFile),
      m_clientActualInterval(0, 0, 0),
      m_serverActualInterval(0, 0, 0) {
  // Existence is tested only here; a file that appears later is not collected by this group.
  m_collectNfsServer = Exists(m_serverFile);
  m_collectNfsClient = Exists(m_clientFile);
}

NfsGroup::NfsGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                   bool collectResources)
    : NfsGroup(System::getFSPrefix() + "/proc/net/rpc", interval, groupName, streamTopic, collectResources) {}

NfsGroup::~NfsGroup() = default;

void NfsGroup::GatherStatistics() {
  // A side that is not collected adds no record.
  m_metrics.clear();
  if (m_collectNfsClient) {
    CollectNfsClient();
  }
  if (m_collectNfsServer) {
    CollectNfsServer();
  }
}

void NfsGroup::CollectNfsClient() {
  // The client side reads the "proc4" line of the nfs file.
  Side{"client",
       PROC4_LINE_LABEL,
       m_clientFile,
       m_procNfsClient,
       m_currentClientValues,
       m_previousClientValues,
       m_currentClientTime,
       m_previousClientTime,
       m_clientActualInterval}
      .Collect();
}

void NfsGroup::CollectNfsServer() {
  // The server side reads the "proc4ops" line of the nfsd file.
  Side{"server",
       PROC4OPS_LINE_LABEL,
       m_serverFile,
       m_procNfsServer,
       m_currentServerValues,
       m_previousServerValues,
       m_currentServerTime,
       m_previousServerTime,
       m_serverActualInterval}
      .Collect();
}

void NfsGroup::AddClientDiffMetric(MetricList& metrics, const std::string& name, std::uint64_t number) const {
  AddDiffMetric(m_previousClientValues, m_currentClientValues, metrics, name, number);
}

void NfsGroup::AddServerDiffMetric(MetricList& metrics, const std::string& name, std::uint64_t number) const {
  AddDiffMetric(m_previousServerValues, m_currentServerValues, metrics, name, number);
}

bool NfsGroup::DoCalculations() {
  // The test is on the cumulative counters, not on the differences: once any
  // collected operation was ever counted the record goes out every cycle,
  // with zeros when the interval was idle.
  auto appendRecord = [this](const char* name, time_duration interval, MetricList metrics, std::uint64_t largest) {
    // For example, all collected counters at 0 give no record, while READ at 5 with no change
    // since the last reading gives a record of zeros.
    if (largest == 0) {
      return;
    }
    PropertyList properties;
    properties.emplace_back("new_data", IsNewData());
    m_metrics.emplace_back(CollectionData(name, interval, 0.0),
                           std::make_pair(std::move(metrics), std::move(properties)));
  };

  // Readings of different lengths are not differenced, and neither is a side with only one usable
  // reading so far.
  if (m_collectNfsClient && !m_previousClientValues.empty() && !m_currentClientValues.empty() &&
      m_previousClientValues.size() == m_currentClientValues.size()) {
    MetricList metrics;
    std::uint64_t largest = 0;
    for (const auto number : COLLECTED_NFS4_PROC4_VALUES) {
      const auto found = m_currentClientValues.find(number);
      if (found == m_currentClientValues.end()) {
        // Only the client side logs a missing index; the server loop skips it silently.
        Log::Get()(Common::Logging::debug)
            << "NFS client collection: Collected index " << static_cast<std::uint64_t>(number) << " was not found";
        continue;
      }
      AddClientDiffMetric(metrics, System::Proc::Nfs::NFS4_PROC4_LABELS[number], number);
      // found->second is the cumulative counter, not the difference.
      largest = std::max(largest, found->second);
    }
    appendRecord("NFS_Client", m_clientActualInterval, std::move(metrics), largest);
  }

  if (m_collectNfsServer && !m_previousServerValues.empty() && !m_currentServerValues.empty() &&
      m_previousServerValues.size() == m_currentServerValues.size()) {
    MetricList metrics;
    std::uint64_t largest = 0;
    for (const auto number : COLLECTED_NFS4_PROC4OPS_VALUES) {
      const auto found = m_currentServerValues.find(number);
      if (found == m_currentServerValues.end()) {
        continue;
      }
      AddServerDiffMetric(metrics, System::Proc::Nfs::NFS4_PROC4OPS_LABELS[number], number);
      largest = std::max(largest, found->second);
    }
    appendRecord("NFS_Server", m_serverActualInterval, std::move(metrics), largest);
  }
  // Returns true whether or not any record was made.
  return true;
}

}  // namespace System::Groups
