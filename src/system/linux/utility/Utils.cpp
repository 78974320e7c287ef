/*
 * Finds the cgroup v1 controller mount points in the mount table of process 1 under a file-system
 * prefix, and turns the stat files of one cgroup directory into metrics. SplitRows cuts texts into
 * field views. ParseCGroupLocations keeps the first mount for each controller. ParseSplitCPUMounts
 * finds a cpu hierarchy mounted apart from cpuacct, so that CPUStatPath can send cpu.stat there.
 * PrefixTable caches these tables behind a mutex and reloads them when the prefix changes, with
 * separate tables for container and pod discovery. The CPU, memory and blkio readers pass the file
 * texts to the *FromText functions, whose number parsing lets std::stoull's exceptions through on
 * bad fields.
 */
#include "system/linux/utility/Utils.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "common/Container/SplitString.h"
#include "common/logging/Log.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/docker/DockerConstants.h"
#include "system/linux/proc/ProcStatReader.h"

namespace System::Utility {

namespace {

using Common::Logging::Log;
using Common::Metrics::Metric;

// The kernel writes cgroup counters in decimal; std::stoull's own errors
// ("stoull") are what a caller sees for an empty or non-numeric field.
std::uint64_t ToUint64(boost::string_ref field) {
  // The view is copied because stoull needs a null-terminated string. Base 10 is fixed, so "010"
  // reads as 10, not octal. Trailing text is ignored: "12abc" gives 12.
  return std::stoull(std::string(field.data(), field.size()), nullptr, 10);
}

// Ticks to milliseconds, truncated. A product beyond 64 bits (only a corrupt
// counter gets there) saturates instead of being an undefined conversion.
std::uint64_t Scale(std::uint64_t ticks, double factor) {
  const double scaled = static_cast<double>(ticks) * factor;
  // The constant is 2^64 as a double. The negated test also sends NaN into this branch, where NaN
  // > 0 is false, so NaN yields 0.
  if (!(scaled < 18446744073709551616.0)) {
    return scaled > 0 ? std::numeric_limits<std::uint64_t>::max() : 0;
  }
  // Truncates toward zero: 250 ticks with a factor of 3.33 give 832.5, so 832. A product at or
  // below zero gives 0, because converting a negative double to an unsigned type is undefined.
  return scaled > 0 ? static_cast<std::uint64_t>(scaled) : 0;
}

std::string_view View(boost::string_ref field) {
  return std::string_view(field.data(), field.size());
}

// This is a plain substring search. Case is ignored only because the caller passes an already
// lowered text and lower-case words.
bool ContainsNoCase(const std::string& lowered, const char* word) {
  return lowered.find(word) != std::string::npos;
}

}  // namespace

const char* CGroupTypeName(CGroupType type) {
  switch (type) {
    case CGroupType::CPU:
      return "CPU";
    case CGroupType::Memory:
      return "Memory";
    case CGroupType::IO:
      return "IO";
    case CGroupType::Pids:
      return "Pids";
  }
  // Reached only for a value cast into the enum from outside its four enumerators, since the
  // switch returns for each of them.
  return "Unknown";
}

// The rows are views into `text`, so the caller's string must stay alive while they are used; both
// parsers keep `mountsText` for that reason.
Rows SplitRows(boost::string_ref text) {
  Rows rows;
  Common::Container::SplitString(text, "\n", " ", rows);
  return rows;
}

// /proc/<pid>/mounts: "device mountpoint fstype options dump pass". Only
// cgroup v1 hierarchies have "cgroup" as device; cgroup2 rows say "cgroup2".
CGroupLocationMap ParseCGroupLocations(const std::string& mountsText, const std::string& prefix) {
  // Order matters: a co-mounted "cpu,cpuacct,memory" point counts for the
  // first word found only.
  static const std::pair<const char*, CGroupType> WORDS[] = {
      {"blkio", CGroupType::IO},
      {"cpuacct", CGroupType::CPU},
      {"memory", CGroupType::Memory},
      {"pids", CGroupType::Pids},
  };
  CGroupLocationMap locations;
  for (const auto& row : SplitRows(mountsText)) {
    // Rows whose device is not exactly "cgroup" are skipped, so cgroup2, tmpfs and other mounts
    // never enter the map.
    if (row.size() < 2 || row[0] != "cgroup") {
      continue;
    }
    // Only the mount point (the second field) is matched, not the options. A point ending in
    // ".../cpu" alone matches no word, because the table has "cpuacct" but no "cpu".
    std::string lowered(row[1].data(), row[1].size());
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [word, type] : WORDS) {
      if (ContainsNoCase(lowered, word)) {
        // emplace does not overwrite, so a later row for the same controller is ignored. The path
        // keeps its original case. Example: prefix "/host" and the row "cgroup
        // /sys/fs/cgroup/memory cgroup rw,memory 0 0" give Memory -> "/host/sys/fs/cgroup/memory".
        locations.emplace(type, prefix + std::string(row[1].data(), row[1].size()));
        break;
      }
    }
  }
  return locations;
}

CGroupLocationMap GetCGroupLocations() {
  // Read directly rather than through a shell: the prefix comes from the
  // environment and must not become part of a command line.
  const std::string prefix = System::getFSPrefix();
  // The prefix is also put in front of each mount point, so the stored paths lie in the same host
  // tree as the mounts file that was read.
  return ParseCGroupLocations(GetFileContents(prefix + "/proc/1/mounts"), prefix);
}

namespace {

// Whether a cgroup row mounts the cpu controller itself (not only cpuacct):
// its options name it ("rw,relatime,cpu"), as does the last component of a
// mount point that names its controllers ("/sys/fs/cgroup/cpu,cpuacct").
bool MountsCPUController(const std::vector<boost::string_ref>& row) {
  // Splits a comma list and tests each item for exactly "cpu", so "cpuacct" and "cpuset" never
  // match. The `<=` bound visits a trailing empty item once and ends an empty list after one step.
  // Example: "rw,relatime,cpu" gives rw, relatime, cpu, so true.
  const auto names = [](std::string_view list) {
    for (std::size_t start = 0; start <= list.size();) {
      const auto comma = list.find(',', start);
      const std::size_t end = comma == std::string_view::npos ? list.size() : comma;
      if (list.substr(start, end - start) == "cpu") {
        return true;
      }
      start = end + 1;
    }
    return false;
  };
  const std::string_view mountPoint = View(row[1]);
  // row[1] exists because both callers skip rows of fewer than two fields. With no slash, the
  // whole mount point is tested as the component.
  const auto slash = mountPoint.rfind('/');
  // The options field is tested only when the row has one.
  return (row.size() > 3 && names(View(row[3]))) ||
         names(slash == std::string_view::npos ? mountPoint : mountPoint.substr(slash + 1));
}

}  // namespace

SplitCPUMounts ParseSplitCPUMounts(const std::string& mountsText, const std::string& prefix) {
  // The CPU entry of the location map is the cpuacct mount, since "cpuacct" is the word that maps
  // to CPUType::CPU.
  const CGroupLocationMap locations = ParseCGroupLocations(mountsText, prefix);
  const auto cpuacct = locations.find(CGroupType::CPU);
  if (cpuacct == locations.end()) {
    // With no cpuacct mount the pair stays empty, and CPUStatPath then keeps cpu.stat in the
    // directory itself.
    return {};
  }
  for (const auto& row : SplitRows(mountsText)) {
    // Only the first row that mounts the cpu controller is examined; every branch below returns.
    if (row.size() < 2 || row[0] != "cgroup" || !MountsCPUController(row)) {
      continue;
    }
    std::string cpu = prefix + std::string(row[1].data(), row[1].size());
    if (cpu == cpuacct->second) {
      // cpu and cpuacct share one mount (for example "cpu,cpuacct"), so nothing needs redirecting.
      return {};
    }
    // Example: {"/host/sys/fs/cgroup/cpuacct", "/host/sys/fs/cgroup/cpu"}.
    return {cpuacct->second, std::move(cpu)};
  }
  return {};
}

namespace {

// A table read from the host tree on first use and kept while the file-system
// prefix stays the same (for the agent, its whole life: the mounts of
// process 1 do not move under it). A different prefix names another host
// tree, whose table is read anew.
template <typename T>
class PrefixTable {
 public:
  // The loader takes no arguments and reads the prefix itself.
  explicit PrefixTable(T (*load)()) : m_load(load) {}

  const T& Get() {
    // The lock covers both the prefix check and the reload, so concurrent first callers load only
    // once. The returned reference is used after the lock is released.
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string prefix = System::getFSPrefixQuietly();
    if (!m_table || prefix != m_prefix) {
      // Replacing the table destroys the previous one, so a reference that an earlier Get handed
      // out dangles after a prefix change.
      m_table = std::make_unique<const T>(m_load());
      m_prefix = prefix;
    }
    return *m_table;
  }

 private:
  T (*m_load)();
  std::mutex m_mutex;
  std::string m_prefix;
  std::unique_ptr<const T> m_table;
};

PrefixTable<CGroupLocationMap>& DockerTable() {
  // Container and pod tables share a loader but not a cache, so each reads the mounts on its own
  // first use and reloads on its own.
  static PrefixTable<CGroupLocationMap> table(&GetCGroupLocations);
  return table;
}

PrefixTable<CGroupLocationMap>& PodTable() {
  static PrefixTable<CGroupLocationMap> table(&GetCGroupLocations);
  return table;
}

SplitCPUMounts ReadSplitCPUMounts() {
  const std::string prefix = System::getFSPrefix();
  return ParseSplitCPUMounts(GetFileContents(prefix + "/proc/1/mounts"), prefix);
}

}  // namespace

const SplitCPUMounts& GetSplitCPUMounts() {
  // Initialisation of a function-local static runs once, even under concurrent first calls.
  static PrefixTable<SplitCPUMounts> table(&ReadSplitCPUMounts);
  return table.Get();
}

std::string CPUStatPath(const std::string& cpuacctDirectory, const SplitCPUMounts& mounts) {
  const std::string& root = mounts.cpuacct;
  // The separator check stops a sibling such as ".../cpuacct2/x" from matching the root
  // ".../cpuacct". The root itself, being no longer than the root, and an empty root (no split)
  // both fall through to the default.
  if (!root.empty() && cpuacctDirectory.size() > root.size() && cpuacctDirectory.compare(0, root.size(), root) == 0 &&
      cpuacctDirectory[root.size()] == '/') {
    // Example: root "/h/sys/fs/cgroup/cpuacct", cpu "/h/sys/fs/cgroup/cpu", directory
    // "/h/sys/fs/cgroup/cpuacct/docker/abc" give "/h/sys/fs/cgroup/cpu/docker/abc/cpu.stat".
    return mounts.cpu + cpuacctDirectory.substr(root.size()) + "/cpu.stat";
  }
  return cpuacctDirectory + "/cpu.stat";
}

void getEnvVarString(const std::string& name, std::string& value) {
  if (const char* set = std::getenv(name.c_str())) {
    Log::Get()(Common::Logging::debug) << "Environment variable '" << name << "' value: " << set;
    // Copied at once, because the pointer from getenv can be invalidated by later changes to the
    // environment.
    value = set;
  }
}

const System::Proc::ProcTimeConverter& procTimeConverter() {
  static const System::Proc::ProcTimeConverter converter;
  return converter;
}

void AddKeyValuePair(const Rows& rows, std::vector<Metric>& metrics, const NameMap& nameMap) {
  for (const auto& row : rows) {
    if (row.size() < 2) {
      continue;
    }
    // NameMap's std::less<> comparator allows lookup by string_view without building a
    // std::string. Fields after the second are ignored, and a repeated key appends a second
    // metric.
    const auto found = nameMap.find(View(row[0]));
    if (found != nameMap.end()) {
      // A bad number throws out of the whole call; metrics appended before it stay in the vector.
      metrics.emplace_back(found->second, ToUint64(row[1]));
    }
  }
}

void AddKeyValuePair_Milliseconds(const Rows& rows, std::vector<Metric>& metrics, const NameMap& nameMap,
                                  double millisecondFactor) {
  for (const auto& row : rows) {
    if (row.size() < 2) {
      continue;
    }
    const auto found = nameMap.find(View(row[0]));
    if (found != nameMap.end()) {
      metrics.emplace_back(found->second, Scale(ToUint64(row[1]), millisecondFactor));
    }
  }
}

std::uint64_t getCPUBusy(const Rows& rows) {
  std::uint64_t busy = 0;
  for (const auto& row : rows) {
    // Example: "user 250\nsystem 150" gives 400. Rows of any other width are ignored.
    if (row.size() == 2 && (row[0] == "user" || row[0] == "system")) {
      busy += ToUint64(row[1]);
    }
  }
  return busy;
}

std::uint64_t getTotalCPUDelta() {
  System::Proc::ProcStatReader reader(System::getFSPrefix() + "/proc/stat");
  try {
    // On a read failure the function logs and returns 0, which makes the caller's "Delta" metric
    // 0.
    reader.ReadFile();
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Unable to read proc file: " << reader.GetFileName()
                                       << ". Reason: " << e.what();
    return 0;
  }
  std::uint64_t total = 0;
  // Returns the sum of the counters as read at this moment, not a difference between two reads.
  for (std::uint64_t ticks : reader.GetValues("cpu")) {
    total += ticks;
  }
  return total;
}

// cpu.stat: "nr_periods 10\nnr_throttled 2\nthrottled_time 3000\n";
// cpuacct.stat: "user 250\nsystem 150\n" in clock ticks.
std::vector<Metric> CPUDataFromText(const std::string& cpuStat, const std::string& cpuAcctStat, std::uint64_t hostTicks,
                                    double millisecondFactor) {
  std::vector<Metric> metrics;
  // The cpu.stat counts are appended unscaled, ahead of the scaled cpuacct.stat values.
  AddKeyValuePair(SplitRows(cpuStat), metrics, System::Docker::Constants::CPU::cpuStatMetricNameMap);
  const Rows acct = SplitRows(cpuAcctStat);
  AddKeyValuePair_Milliseconds(acct, metrics, System::Docker::Constants::CPU::cpuAcctStatMetricNameMap,
                               millisecondFactor);
  // The sum is scaled once rather than adding the scaled values. With user 3, system 3 and a
  // factor of 0.5, User and System are each 1, but Busy is 3.
  metrics.emplace_back("Busy", Scale(getCPUBusy(acct), millisecondFactor));
  metrics.emplace_back("Delta", Scale(hostTicks, millisecondFactor));
  return metrics;
}

std::vector<Metric> GetCPUData(const std::string& location) {
  // cpu.stat may come from the separate cpu hierarchy, while cpuacct.stat always comes from
  // `location`. The three reads are separate and are not taken at the same instant.
  const std::string cpuStat = GetFileContents(CPUStatPath(location, GetSplitCPUMounts()));
  const std::string cpuAcctStat = GetFileContents(location + "/cpuacct.stat");
  const std::uint64_t hostTicks = getTotalCPUDelta();
  return CPUDataFromText(cpuStat, cpuAcctStat, hostTicks, procTimeConverter().getMillisecondConversionFactor());
}

// memory.stat: "cache 4096\nrss 8192\n..."; the usage files hold one number.
std::vector<Metric> MemoryDataFromText(const std::string& memoryStat, const std::string& usage,
                                       const std::string& maxUsage) {
  std::vector<Metric> metrics;
  AddKeyValuePair(SplitRows(memoryStat), metrics, System::Docker::Constants::Memory::memoryMetricNameMap);
  // stoull stops at the file's trailing newline. An empty text throws std::invalid_argument.
  metrics.emplace_back("Usage", static_cast<std::uint64_t>(std::stoull(usage, nullptr, 10)));
  metrics.emplace_back("Max_Usage", static_cast<std::uint64_t>(std::stoull(maxUsage, nullptr, 10)));
  return metrics;
}

std::vector<Metric> GetMemoryData(const std::string& location) {
  return MemoryDataFromText(GetFileContents(location + "/memory.stat"),
                            GetFileContents(location + "/memory.usage_in_bytes"),
                            GetFileContents(location + "/memory.max_usage_in_bytes"));
}

// blkio.throttle.*: "8:0 Read 4096\n8:0 Write 0\n...\nTotal 4096\n".
void GatherIOData(std::string keyPrefix, const Rows& rows, IOData& data) {
  for (const auto& row : rows) {
    // Needs at least three fields and a device field such as "8:0". A "Total 4096" row has two
    // fields and no colon, so it is skipped.
    if (row.size() < 3 || row[0].size() < 3 || row[0].find(':') == boost::string_ref::npos) {
      continue;
    }
    // Parsed before `data[...]` runs, so a bad number throws without leaving an empty entry for
    // the device.
    const std::uint64_t value = ToUint64(row[2]);
    // Example: the row "8:0 Read 4096" with the prefix "io_service_bytes_" appends
    // ("io_service_bytes_Read", 4096) under "8:0".
    data[std::string(row[0].data(), row[0].size())].emplace_back(keyPrefix + std::string(row[1].data(), row[1].size()),
                                                                 value);
  }
}

IOData IODataFromText(const std::string& serviceBytes, const std::string& serviced) {
  IOData data;
  GatherIOData("io_service_bytes_", SplitRows(serviceBytes), data);
  // Called second, so each device lists its byte keys before its count keys.
  GatherIOData("io_serviced_", SplitRows(serviced), data);
  return data;
}

IOData GatherAllIOData(const std::string& location) {
  return IODataFromText(GetFileContents(location + "/blkio.throttle.io_service_bytes"),
                        GetFileContents(location + "/blkio.throttle.io_serviced"));
}

}  // namespace System::Utility

namespace System::Docker {
const System::Utility::CGroupLocationMap& CGroupLocations() {
  // Valid until a later call sees a different prefix and reloads the table.
  return System::Utility::DockerTable().Get();
}
}  // namespace System::Docker

namespace System::Pod {
const System::Utility::CGroupLocationMap& CGroupLocations() {
  // A cache apart from the container one, so a reload here leaves references to the container
  // table intact.
  return System::Utility::PodTable().Get();
}
}  // namespace System::Pod
