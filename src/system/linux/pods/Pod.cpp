/*
 * Represents a Kubernetes pod through its cgroup directories. For each cgroup type it keeps the
 * directories that belong to the pod, plus the container ids derived from those paths. CPU and
 * memory readings are taken per directory and added up by name through Sum. I/O gives one record
 * per device and a summary record. Network totals come from the pod's tasks, with bridges and
 * bridge ports left out. File-level state is shared by every pod: the iNodes set passed to each
 * pod's network reading, and an interface cache stamped with networkCycle. CleanupINodes begins a
 * network cycle, and ExpireInterfaceCache, called after the cycle's readings, drops interfaces
 * that were not looked up in it.
 */
#include "system/linux/pods/Pod.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/Container/SplitString.h"
#include "common/logging/Log.h"
#include "common/utils/Utils.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/docker/ContainerFactory.h"
#include "system/linux/pods/PodConstants.h"

namespace System::Pod {

namespace {

using Common::Logging::debug;
using Common::Logging::Log;
using Common::Metrics::Metric;
using Common::Metrics::Property;

// Words that lead a pod directory's name once the separators are gone: the
// Kubernetes root, the quality-of-service classes and "pod" itself
// (pod<uid>, kubepods-burstable-pod<uid>.slice), and the systemd unit kinds
// that end it.
const std::vector<std::string> podPrefixes = {"kubepods", "besteffort", "burstable", "guaranteed", "pod", "pods"};
const std::vector<std::string> suffixes = {"scope", "slice"};
const char* const REMOVED_CHARACTERS = ".-_";

// The properties of a per-device or summed record.
std::vector<Property> ResourceProperties(const std::string& resource, const std::string& podID) {
  std::vector<Property> properties;
  properties.emplace_back("Resource", resource);
  properties.emplace_back(Constants::POD_ID, podID);
  return properties;
}

// The interface decisions, and the network cycle in which each was last
// needed (a cycle starts with CleanupINodes).
struct InterfaceDecision {
  bool ignored;
  std::uint64_t cycle;
};
// Entries outlive a single cycle; only ExpireInterfaceCache or a change of file-system prefix
// removes them.
std::map<std::string, InterfaceDecision> interfaceCache;
std::uint64_t networkCycle = 0;

// A pod's tasks see the veth end inside their namespace under the same name
// as other interfaces of the host; bridges and bridge ports on the host would
// count the pod's traffic a second time. The test is made once per name
// while the name is in use.
bool ignoreInterface(const std::string& name) {
  auto& cache = interfaceCache;
  // The judgements hold for the host tree they were made in.
  static std::string judgedUnder;
  // A different file-system prefix means the cached judgements describe another tree, so all of
  // them are discarded.
  if (const std::string prefix = System::getFSPrefixQuietly(); prefix != judgedUnder) {
    cache.clear();
    judgedUnder = prefix;
  }
  const auto cached = cache.find(name);
  if (cached != cache.end()) {
    // A hit re-stamps the name with the current cycle, so ExpireInterfaceCache keeps it.
    cached->second.cycle = networkCycle;
    return cached->second.ignored;
  }
  const std::string base = System::getFSPrefix() + "/sys/class/net/" + name;
  bool ignored = false;
  // exists() follows links and raises on any error but a missing path.
  if (std::filesystem::exists(base + "/bridge")) {
    Log::Get()(debug) << name << " is a bridge and will not be collected.";
    ignored = true;
  } else if (std::filesystem::exists(base + "/brport")) {
    Log::Get()(debug) << name << " is a bridged virtual adapter and will not be collected.";
    ignored = true;
  }
  cache.emplace(name, InterfaceDecision{ignored, networkCycle});
  Log::Get()(debug) << "Interface " << name << " has ignored state " << (ignored ? 1 : 0);
  return ignored;
}

}  // namespace

std::set<std::uint64_t> iNodes;

// Resets the shared inode set and advances the cycle, so each interface looked up from now on
// carries the new number.
void CleanupINodes() {
  System::Docker::ResetINodes(iNodes);
  ++networkCycle;
}

// Keeps only names looked up since the last CleanupINodes. Calling it straight after CleanupINodes
// therefore empties the cache, so it belongs after the cycle's GetNetworkData calls.
void ExpireInterfaceCache() {
  for (auto it = interfaceCache.begin(); it != interfaceCache.end();) {
    if (it->second.cycle != networkCycle) {
      it = interfaceCache.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t InterfaceCacheSize() {
  return interfaceCache.size();
}

// Adds metrics by name, reading every value as uint64. Metrics of total keep their order and gain
// next's value of the same name, while names found only in next are appended. "Delta" comes from
// total alone. For example, {A=5, Delta=100} and {A=3, Delta=100, B=2} give {A=8, Delta=100, B=2}.
// Each name is found by a linear scan.
std::vector<Metric> Sum(const std::vector<Metric>& total, const std::vector<Metric>& next) {
  const auto find = [](const std::vector<Metric>& metrics, const std::string& name) -> const Metric* {
    for (const auto& metric : metrics) {
      if (metric.GetName() == name) {
        return &metric;
      }
    }
    return nullptr;
  };
  std::vector<Metric> sum;
  sum.reserve(total.size() + next.size());
  for (const auto& metric : total) {
    std::uint64_t value = metric.GetValue<std::uint64_t>();
    const Metric* other = metric.GetName() == "Delta" ? nullptr : find(next, metric.GetName());
    if (other != nullptr) {
      value += other->GetValue<std::uint64_t>();
    }
    sum.emplace_back(metric.GetName(), value);
  }
  for (const auto& metric : next) {
    if (find(total, metric.GetName()) == nullptr) {
      sum.emplace_back(metric.GetName(), metric.GetValue<std::uint64_t>());
    }
  }
  return sum;
}

// sanitizeString removes the Kubernetes and quality-of-service words, the unit suffixes and the
// separators listed above.
std::string Pod::PodID(const std::string& cgroupPodID) {
  std::string id = cgroupPodID;
  Common::Utils::sanitizeString(id, podPrefixes, suffixes, REMOVED_CHARACTERS);
  return id;
}

// Every path of the first location also yields a container id. The constructor does not check
// these ids for duplicates.
Pod::Pod(const std::string& cgroupPodID, const std::pair<CGroupType, std::vector<std::string>>& location)
    : m_cgroupPodID(cgroupPodID) {
  Log::Get()(debug) << "Pod created, cgroup pod ID: " << m_cgroupPodID;
  m_sanitizedPodID = PodID(m_cgroupPodID);
  Log::Get()(debug) << "Sanitized pod ID: " << m_sanitizedPodID;
  auto& paths = m_locations[location.first];
  for (const auto& path : location.second) {
    paths.push_back(path);
    m_containerIDs.push_back(System::Docker::ContainerFactory::ContainerID(path));
  }
}

// An id that is already known is skipped, and first-seen order is kept.
void Pod::addContainerID(const std::string& location) {
  std::string id = System::Docker::ContainerFactory::ContainerID(location);
  for (const auto& known : m_containerIDs) {
    if (known == id) {
      return;
    }
  }
  m_containerIDs.push_back(std::move(id));
}

// For a cgroup type new to the pod, every given path is taken as it is. For a known type, a path
// already listed is skipped. Either way, each path's container id goes through addContainerID's
// duplicate check.
void Pod::AddLocation(CGroupType type, const std::vector<std::string>& locations) {
  const auto [entry, created] = m_locations.try_emplace(type);
  auto& paths = entry->second;
  for (const auto& path : locations) {
    bool known = false;
    if (!created) {
      for (const auto& existing : paths) {
        if (existing == path) {
          known = true;
          break;
        }
      }
    }
    if (!known) {
      paths.push_back(path);
    }
    addContainerID(path);
  }
}

// The set sorts the ids and removes duplicates. The log, however, lists every stored id.
std::set<std::string> Pod::GetPodContainerIDs() const {
  std::set<std::string> ids(m_containerIDs.begin(), m_containerIDs.end());
  for (const auto& id : m_containerIDs) {
    Log::Get()(debug) << "Found container ID " << id << " for pod " << m_sanitizedPodID;
  }
  return ids;
}

// Collects the task ids of every pids directory as text, one per line, in file order. A pod
// without a pids location gives none.
std::vector<std::string> Pod::getPIDs() const {
  std::vector<std::string> tasks;
  const auto location = m_locations.find(CGroupType::Pids);
  if (location == m_locations.end()) {
    Log::Get()(debug) << "Pid cgroup data is not available for pod: " << m_cgroupPodID;
    return tasks;
  }
  for (const auto& directory : location->second) {
    const std::string text = System::Utility::GetFileContents(directory + "/tasks");
    for (const auto& line : Common::Container::SplitString(text, "\n")) {
      tasks.emplace_back(line.data(), line.size());
    }
  }
  return tasks;
}

// The first directory's reading starts the total, and each later one is added by name through Sum.
// A pod without this cgroup type gets an empty record, and the message `missing` followed by the
// cgroup id is logged.
MetricData Pod::Summed(CGroupType type, const char* missing, std::vector<Metric> (*read)(const std::string&)) const {
  const auto location = m_locations.find(type);
  if (location == m_locations.end()) {
    Log::Get()(debug) << missing << m_cgroupPodID;
    return {};
  }
  std::vector<Metric> total;
  for (const auto& directory : location->second) {
    std::vector<Metric> metrics = read(directory);
    // An empty total, including one left by a directory that read nothing, is replaced by the next
    // reading as it is.
    total = total.empty() ? std::move(metrics) : Sum(total, metrics);
  }
  std::vector<Property> properties;
  properties.emplace_back(Constants::POD_ID, m_sanitizedPodID);
  return {std::move(total), std::move(properties)};
}

MetricData Pod::GetCPUData() const {
  return Summed(CGroupType::CPU, "CPU cgroup data is not available for pod: ", &System::Utility::GetCPUData);
}

MetricData Pod::GetMemoryData() const {
  return Summed(CGroupType::Memory, "Memory cgroup data is not available for pod: ", &System::Utility::GetMemoryData);
}

// When `directories` is given, it receives one entry per record, in record order: the directory
// each device record came from, and an empty string for the summary.
std::vector<MetricData> Pod::GetIOData(bool collectResources, std::vector<std::string>* directories) const {
  std::vector<MetricData> records;
  const auto location = m_locations.find(CGroupType::IO);
  if (location == m_locations.end()) {
    Log::Get()(debug) << "IO cgroup data is not available for pod: " << m_cgroupPodID;
    return records;
  }
  std::map<std::string, std::uint64_t> totals;
  bool devices = false;
  for (const auto& directory : location->second) {
    const System::Utility::IOData data = System::Utility::GatherAllIOData(directory);
    // Set when any directory had I/O data, even when no per-device record was made for it, so the
    // summary follows the data rather than the per-device records.
    devices = devices || !data.empty();
    System::Docker::AddIOData(data, collectResources, totals,
                              [&](const std::string& device, std::vector<Metric> metrics) {
                                records.emplace_back(std::move(metrics), ResourceProperties(device, m_sanitizedPodID));
                                if (directories != nullptr) {
                                  directories->push_back(directory);
                                }
                              });
  }
  if (devices) {
    records.emplace_back(System::Docker::SummedIOMetrics(totals),
                         ResourceProperties(Constants::SUMMARY_RESOURCE, m_sanitizedPodID));
    if (directories != nullptr) {
      directories->emplace_back();
    }
  }
  return records;
}

std::vector<MetricData> Pod::GetNetworkData() const {
  System::Docker::NetDevTotals totals{};
  std::vector<MetricData> records;
  // When AddTasksNetDev returns false, there is no record. Otherwise there is exactly one summary
  // record, and ignoreInterface decides which interfaces are left out.
  if (!System::Docker::AddTasksNetDev(getPIDs(), iNodes, totals, &ignoreInterface)) {
    return records;
  }
  records.emplace_back(System::Docker::NetDevMetrics(totals),
                       ResourceProperties(Constants::SUMMARY_RESOURCE, m_sanitizedPodID));
  return records;
}

// Below the current log level nothing is written, and the locations are not walked.
void Pod::log(const Common::Logging::SeverityLevels& severity) const {
  if (severity < Log::Get().GetSeverityLevel()) {
    return;
  }
  Log::Get()(severity) << "Pod cgroup ID: " << m_cgroupPodID;
  Log::Get()(severity) << "Santiized ID: " << m_sanitizedPodID;
  for (const auto& [type, paths] : m_locations) {
    Log::Get()(severity) << System::Utility::CGroupTypeName(type) << ":";
    for (const auto& path : paths) {
      Log::Get()(severity) << "  " << path;
    }
  }
}

}  // namespace System::Pod
