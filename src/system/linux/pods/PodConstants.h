#pragma once

// The record and property names of the pod groups. A pod's cgroup files are
// the same files as a container's, so the key-to-metric-name tables are the
// container tables under the pod names.

#include "system/linux/docker/DockerConstants.h"

namespace System::Pod::Constants {

// A pod record names its pod with the property a container record uses.
inline constexpr const char* POD_ID = System::Docker::Constants::CONTAINER_ID;
using System::Docker::Constants::SUMMARY_RESOURCE;

namespace CPU {
inline constexpr const char* GROUP_NAME = "Pod_CPU";
using System::Docker::Constants::CPU::cpuAcctStatMetricNameMap;
using System::Docker::Constants::CPU::cpuStatMetricNameMap;
}  // namespace CPU

namespace Memory {
inline constexpr const char* GROUP_NAME = "Pod_Memory";
using System::Docker::Constants::Memory::memoryMetricNameMap;
}  // namespace Memory

namespace Disk {
inline constexpr const char* SUMMARY_GROUP_NAME = "Pod_Disk_IO_Summary";
inline constexpr const char* RESOURCE_GROUP_NAME = "Pod_Disk_IO_By_Disk";
using System::Docker::Constants::Disk::diskMetricNameMap;
}  // namespace Disk

namespace Network {
inline constexpr const char* SUMMARY_GROUP_NAME = "Pod_Network_IO_Summary";
inline constexpr const char* RESOURCE_GROUP_NAME = "Pod_Network_IO_By_Interface";
}  // namespace Network

}  // namespace System::Pod::Constants
