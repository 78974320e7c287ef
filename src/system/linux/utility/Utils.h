#pragma once

// Cgroup (v1) controller mounts and the readers of one cgroup directory,
// shared by container and pod discovery.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/utility/string_ref.hpp>

#include "common/metrics/Metric.h"
#include "common/utils/Utils.h"
#include "system/linux/proc/ProcTimeConverter.h"

namespace System::Utility {

enum class CGroupType { CPU = 0, Memory = 1, IO = 2, Pids = 3 };

// Controller name as log lines print it: "CPU", "Memory", "IO", "Pids",
// "Unknown" for anything else.
const char* CGroupTypeName(CGroupType type);

// Controller -> mount point (file-system prefix included).
using CGroupLocationMap = std::map<CGroupType, std::string>;

// Device text ("8:0") -> (key, value) pairs in the order they were read.
using IOData = std::map<std::string, std::vector<std::pair<std::string, std::uint64_t>>>;

// Key-to-metric-name table (lookup by field view).
using NameMap = std::map<std::string, std::string, std::less<>>;

// Rows of fields: views into a text that must outlive them.
using Rows = std::vector<std::vector<boost::string_ref>>;

// Rows at "\n", fields at " " only: a tab stays inside its field.
Rows SplitRows(boost::string_ref text);

// The cgroup v1 controllers of interest among the mount rows of process 1
// (the format of /proc/1/mounts), keyed by type with the prefix in front of
// the mount point; the first row that names a controller wins.
CGroupLocationMap ParseCGroupLocations(const std::string& mountsText, const std::string& prefix);
// The same over prefix + "/proc/1/mounts".
CGroupLocationMap GetCGroupLocations();

// The cpu and cpuacct controllers mounted apart: "cpu.stat" is then only in
// the cpu hierarchy, under the same path below its mount point as the
// cpuacct directory that discovery found. Both empty when the two share a
// mount point, or either is missing.
struct SplitCPUMounts {
  std::string cpuacct;
  std::string cpu;
};
SplitCPUMounts ParseSplitCPUMounts(const std::string& mountsText, const std::string& prefix);
// The same over prefix + "/proc/1/mounts", looked up on first use.
const SplitCPUMounts& GetSplitCPUMounts();
// The "cpu.stat" that belongs to a directory of the cpuacct controller.
std::string CPUStatPath(const std::string& cpuacctDirectory, const SplitCPUMounts& mounts);

using Common::Utils::GetFileContents;

// Sets `value` from the environment variable when it is set (an empty value
// counts as set), logging the value at debug severity; else leaves it alone.
void getEnvVarString(const std::string& name, std::string& value);

// The shared tick converter, built on first use.
const System::Proc::ProcTimeConverter& procTimeConverter();

// Appends one metric per row whose first field is a key of the map: the
// second field as a number (std::stoull rules: its errors pass through).
void AddKeyValuePair(const Rows& rows, std::vector<Common::Metrics::Metric>& metrics, const NameMap& nameMap);
// The same with the number scaled by the factor and truncated.
void AddKeyValuePair_Milliseconds(const Rows& rows, std::vector<Common::Metrics::Metric>& metrics,
                                  const NameMap& nameMap, double millisecondFactor);
// "user" plus "system" ticks of cpuacct.stat rows of exactly two fields.
std::uint64_t getCPUBusy(const Rows& rows);
// Sum of every column of the aggregate "cpu" line of prefix + "/proc/stat",
// in ticks; 0 (logged) when the file cannot be read.
std::uint64_t getTotalCPUDelta();

// The CPU metrics from the texts of cpu.stat and cpuacct.stat and the host
// total in ticks: "Throttling", "Throttling_Time", "User", "System" as the
// files give them, then "Busy" and "Delta".
std::vector<Common::Metrics::Metric> CPUDataFromText(const std::string& cpuStat, const std::string& cpuAcctStat,
                                                     std::uint64_t hostTicks, double millisecondFactor);
// Reads cpu.stat where CPUStatPath finds it.
std::vector<Common::Metrics::Metric> GetCPUData(const std::string& location);

// The memory metrics from the texts of memory.stat, memory.usage_in_bytes and
// memory.max_usage_in_bytes.
std::vector<Common::Metrics::Metric> MemoryDataFromText(const std::string& memoryStat, const std::string& usage,
                                                        const std::string& maxUsage);
std::vector<Common::Metrics::Metric> GetMemoryData(const std::string& location);

// Appends the device rows of one blkio throttle file, keys prefixed.
void GatherIOData(std::string keyPrefix, const Rows& rows, IOData& data);
// The blkio data from the texts of blkio.throttle.io_service_bytes and
// blkio.throttle.io_serviced.
IOData IODataFromText(const std::string& serviceBytes, const std::string& serviced);
IOData GatherAllIOData(const std::string& location);

}  // namespace System::Utility

namespace System::Docker {
using CGroupType = System::Utility::CGroupType;
// The controller table of container discovery, looked up on first use and
// again when the file-system prefix changes (a table handed out before is
// then gone).
const System::Utility::CGroupLocationMap& CGroupLocations();
}  // namespace System::Docker

namespace System::Pod {
using CGroupType = System::Utility::CGroupType;
// The controller table of pod discovery, looked up like the one of container
// discovery.
const System::Utility::CGroupLocationMap& CGroupLocations();
}  // namespace System::Pod
