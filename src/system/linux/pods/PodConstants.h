#pragma once

// Key-to-metric-name tables of the cgroup files and the record and property
// names of the pod groups.

#include <functional>
#include <map>
#include <string>

namespace System::Pod::Constants {

inline constexpr const char* POD_ID = "Container_ID";
inline constexpr const char* SUMMARY_RESOURCE = "summary";

namespace CPU {
inline constexpr const char* GROUP_NAME = "Pod_CPU";
inline const std::map<std::string, std::string, std::less<>> cpuStatMetricNameMap = {
    {"nr_throttled", "Throttling"},
    {"throttled_time", "Throttling_Time"},
};
inline const std::map<std::string, std::string, std::less<>> cpuAcctStatMetricNameMap = {
    {"user", "User"},
    {"system", "System"},
};
}  // namespace CPU

namespace Memory {
inline constexpr const char* GROUP_NAME = "Pod_Memory";
inline const std::map<std::string, std::string, std::less<>> memoryMetricNameMap = {
    {"cache", "Cache"},       {"pgfault", "Page_Faults"},     {"pgmajfault", "Major_Page_Faults"}, {"rss", "RSS"},
    {"rss_huge", "RSS_Huge"}, {"unevictable", "Unevictable"}, {"writeback", "Writeback"},
};
}  // namespace Memory

namespace Disk {
inline constexpr const char* SUMMARY_GROUP_NAME = "Pod_Disk_IO_Summary";
inline constexpr const char* RESOURCE_GROUP_NAME = "Pod_Disk_IO_By_Disk";
// Keys as GatherAllIOData builds them: the file's prefix and the operation.
inline const std::map<std::string, std::string, std::less<>> diskMetricNameMap = {
    {"io_service_bytes_Read", "Data_Reads"},
    {"io_service_bytes_Write", "Data_Writes"},
    {"io_serviced_Read", "IO_Reads"},
    {"io_serviced_Write", "IO_Writes"},
};
}  // namespace Disk

namespace Network {
inline constexpr const char* SUMMARY_GROUP_NAME = "Pod_Network_IO_Summary";
inline constexpr const char* RESOURCE_GROUP_NAME = "Pod_Network_IO_By_Interface";
}  // namespace Network

}  // namespace System::Pod::Constants
