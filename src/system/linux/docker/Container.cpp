/*
 * Reads one container's CPU, memory, block I/O and network figures from cgroup v1 files, and holds
 * the net/dev and blkio helpers that the pod readings reuse. A Container keeps its id and one
 * cgroup directory per controller; each getter looks up its controller's directory and reads the
 * files again on every call. It returns metrics paired with properties: an optional Resource, then
 * the container id. Network readings take the task ids from the Pids directory and read each
 * task's /proc net/dev file. Each namespace is counted once, keyed by the file's inode in the
 * shared iNodes set, so CleanupINodes must run before each network cycle.
 */
#include "system/linux/docker/Container.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "common/Container/SplitString.h"
#include "common/logging/Log.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/docker/DockerConstants.h"

namespace System::Docker {

namespace {

using Common::Logging::debug;
using Common::Logging::Log;
using Common::Metrics::Metric;
using Common::Metrics::Property;

// Counter positions (0-based) of the kernel's net/dev columns that become
// metrics, with their names.
constexpr std::pair<std::size_t, const char*> NET_METRICS[] = {
    {0, "Data_In"},     {1, "Packets_In"},  {2, "Errors_In"},  {3, "Drops_In"},        {8, "Data_Out"},
    {9, "Packets_Out"}, {10, "Errors_Out"}, {11, "Drops_Out"}, {13, "Collisions_Out"},
};

// A substring match on the lowered field rather than a whole-name match, so "LO:" and "Lo:" are
// skipped too.
bool IsLoopback(boost::string_ref field) {
  std::string lowered(field.data(), field.size());
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.find("lo:") != std::string::npos;
}

// False when stat fails, for example when the task has already exited; the caller then skips that
// task.
bool InodeOf(const std::string& path, std::uint64_t& inode) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return false;
  }
  inode = static_cast<std::uint64_t>(status.st_ino);
  return true;
}

}  // namespace

// Global state with no locking; it stays filled from one cycle to the next until CleanupINodes or
// ResetINodes clears it.
std::set<std::uint64_t> iNodes;

void ResetINodes(std::set<std::uint64_t>& counted) {
  counted.clear();
  std::uint64_t inode = 0;
  // If process 1's file cannot be stat'ed, the set stays empty and the host namespace can be
  // reported by a container.
  if (InodeOf(System::getFSPrefix() + "/proc/1/net/dev", inode)) {
    counted.insert(inode);
  }
}

void CleanupINodes() {
  ResetINodes(iNodes);
}

bool AddTasksNetDev(const std::vector<std::string>& tasks, std::set<std::uint64_t>& counted, NetDevTotals& totals,
                    const std::function<bool(const std::string&)>& ignored) {
  bool found = false;
  // The prefix is looked up only when there is at least one task.
  const std::string prefix = tasks.empty() ? std::string() : System::getFSPrefix();
  for (const std::string& task : tasks) {
    const std::string path = prefix + "/proc/" + task + "/net/dev";
    std::uint64_t inode = 0;
    // insert(...).second is false for an inode already counted in this cycle, so a second task in
    // the same namespace adds nothing.
    if (!InodeOf(path, inode) || !counted.insert(inode).second) {
      continue;
    }
    // AddNetDevText is placed before "|| found" so it runs for every task and is not
    // short-circuited once found is true.
    found = AddNetDevText(System::Utility::GetFileContents(path), totals, ignored) || found;
  }
  return found;
}

std::vector<Metric> NetDevMetrics(const NetDevTotals& totals) {
  std::vector<Metric> metrics;
  for (const auto& [position, name] : NET_METRICS) {
    // Position 0 is the first counter after the interface field (received bytes) and becomes
    // Data_In; position 8, transmitted bytes, becomes Data_Out.
    metrics.emplace_back(name, totals[position]);
  }
  return metrics;
}

void AddIOData(const System::Utility::IOData& data, bool collectResources, std::map<std::string, std::uint64_t>& totals,
               const std::function<void(const std::string& device, std::vector<Metric> metrics)>& device) {
  const auto& names = Constants::Disk::diskMetricNameMap;
  for (const auto& [name, entries] : data) {
    std::vector<Metric> metrics;
    for (const auto& [key, value] : entries) {
      const auto metricName = names.find(key);
      if (metricName == names.end()) {
        continue;
      }
      // Totals are summed even when collectResources is false, so the summary record is still
      // right. Calling this twice with value 5 for one name gives 10.
      totals[metricName->second] += value;
      if (collectResources) {
        metrics.emplace_back(metricName->second, value);
      }
    }
    if (collectResources) {
      // Called for every device, even one whose keys were all unknown; that device gets an empty
      // metric list.
      device(name, std::move(metrics));
    }
  }
}

std::vector<Metric> SummedIOMetrics(const std::map<std::string, std::uint64_t>& totals) {
  std::vector<Metric> summed;
  for (const auto& [name, total] : totals) {
    summed.emplace_back(name, total);
  }
  return summed;
}

// /proc/<pid>/net/dev: two header rows, then per interface
// "  eth0: rbytes rpackets rerrs rdrop rfifo rframe rcompressed rmulticast
// tbytes tpackets terrs tdrop tfifo tcolls tcarrier tcompressed".
bool AddNetDevText(const std::string& text, NetDevTotals& totals) {
  return AddNetDevText(text, totals, nullptr);
}

bool AddNetDevText(const std::string& text, NetDevTotals& totals,
                   const std::function<bool(const std::string&)>& ignored) {
  bool found = false;
  for (const auto& row : System::Utility::SplitRows(text)) {
    if (row.empty() || IsLoopback(row[0])) {
      continue;
    }
    // The row must have exactly 17 fields, the interface field plus 16 counters. The header rows
    // are dropped here because their first field has no colon.
    if (row[0].find(':') == boost::string_ref::npos || row.size() != totals.size() + 1) {
      continue;
    }
    // size() - 1 drops the last character, which is taken to be the colon: "eth0:" is passed as
    // "eth0".
    if (ignored && ignored(std::string(row[0].data(), row[0].size() - 1))) {
      continue;
    }
    for (std::size_t i = 0; i < totals.size(); ++i) {
      // Base 10. A field that is not a number throws std::invalid_argument, and one too large
      // throws std::out_of_range; neither is caught here.
      totals[i] += std::stoull(std::string(row[i + 1].data(), row[i + 1].size()), nullptr, 10);
    }
    found = true;
  }
  return found;
}

Container::Container(const std::string& containerID, const std::pair<CGroupType, std::string>& location)
    : m_containerID(containerID), m_locations{location} {}

void Container::AddLocation(CGroupType type, const std::string& location) {
  // A second directory for the same controller replaces the first.
  m_locations[type] = location;
}

void Container::log(const Common::Logging::SeverityLevels& severity) const {
  // Returns before any formatting when the severity is below the logging threshold.
  if (severity < Log::Get().GetSeverityLevel()) {
    return;
  }
  Log::Get()(severity) << "Container cgroup ID: " << m_containerID;
  for (const auto& [type, location] : m_locations) {
    Log::Get()(severity) << "  " << System::Utility::CGroupTypeName(type) << ": " << location;
  }
}

std::vector<Property> Container::Properties(const std::string* resource) const {
  std::vector<Property> properties;
  if (resource != nullptr) {
    properties.emplace_back("Resource", *resource);
  }
  properties.emplace_back(Constants::CONTAINER_ID, m_containerID);
  return properties;
}

MetricData Container::GetCPUData() const {
  const auto location = m_locations.find(CGroupType::CPU);
  if (location == m_locations.end()) {
    Log::Get()(debug) << "CPU cgroup data is not available for container: " << m_containerID;
    // A default tuple: no metrics and no properties.
    return {};
  }
  return {System::Utility::GetCPUData(location->second), Properties(nullptr)};
}

MetricData Container::GetMemoryData() const {
  const auto location = m_locations.find(CGroupType::Memory);
  if (location == m_locations.end()) {
    Log::Get()(debug) << "Memory cgroup data is not available for container: " << m_containerID;
    return {};
  }
  return {System::Utility::GetMemoryData(location->second), Properties(nullptr)};
}

std::vector<MetricData> Container::GetIOData(bool collectResources) const {
  std::vector<MetricData> records;
  const auto location = m_locations.find(CGroupType::IO);
  if (location == m_locations.end()) {
    Log::Get()(debug) << "IO cgroup data is not available for container: " << m_containerID;
    return records;
  }
  const System::Utility::IOData data = System::Utility::GatherAllIOData(location->second);
  std::map<std::string, std::uint64_t> totals;
  AddIOData(data, collectResources, totals, [&](const std::string& device, std::vector<Metric> metrics) {
    records.emplace_back(std::move(metrics), Properties(&device));
  });
  // The summary record is added whenever any device was read, even when collectResources is false.
  if (!data.empty()) {
    const std::string summary = Constants::SUMMARY_RESOURCE;
    records.emplace_back(SummedIOMetrics(totals), Properties(&summary));
  }
  return records;
}

std::vector<MetricData> Container::GetNetworkData() const {
  NetDevTotals totals{};
  std::vector<MetricData> records;
  // Returns no record when an earlier container in this cycle already counted every namespace of
  // these tasks, or when none could be read.
  if (!AddTasksNetDev(getPIDs(), iNodes, totals, nullptr)) {
    return records;
  }
  const std::string summary = Constants::SUMMARY_RESOURCE;
  records.emplace_back(NetDevMetrics(totals), Properties(&summary));
  return records;
}

std::vector<std::string> Container::getPIDs() const {
  std::vector<std::string> lines;
  const auto location = m_locations.find(CGroupType::Pids);
  if (location == m_locations.end()) {
    Log::Get()(debug) << "Pid cgroup data is not available for container: " << m_containerID;
    return lines;
  }
  const std::string text = System::Utility::GetFileContents(location->second + "/tasks");
  for (const auto& line : Common::Container::SplitString(text, "\n")) {
    lines.emplace_back(line.data(), line.size());
  }
  return lines;
}

std::set<std::uint64_t> Container::GetContainerPIDs() const {
  std::set<std::uint64_t> pids;
  for (const std::string& line : getPIDs()) {
    try {
      pids.insert(std::stoull(line, nullptr, 10));
    } catch (const std::logic_error&) {
      Log::Get()(debug) << "Could not parse the PID for container: " << m_containerID;
    }
  }
  return pids;
}

bool Container::AppendTasksText(std::string& text) const {
  const auto location = m_locations.find(CGroupType::Pids);
  if (location == m_locations.end()) {
    Log::Get()(debug) << "PIDs cgroup data is not available for container: " << m_containerID;
    return false;
  }
  text += System::Utility::GetFileContents(location->second + "/tasks");
  return true;
}

std::vector<std::string> Container::GetContainerTasks() const {
  std::vector<std::string> tasks;
  std::string text;
  if (!AppendTasksText(text)) {
    return tasks;
  }
  // Splitting "1\n2\n" gives "1", "2" and "", and empty text gives one empty piece. The trailing
  // piece is always kept.
  std::string::size_type start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      tasks.emplace_back(text, start);
      break;
    }
    tasks.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return tasks;
}

}  // namespace System::Docker
