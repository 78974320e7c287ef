/*
 * Builds the single properties-only "System_Properties" record of each collection.
 * GatherStatistics reads uname, the host name, the OS release, the virtualization type,
 * /proc/cpuinfo, /proc/meminfo and the page size. It then asks the EC2, Azure and Google metadata
 * services, in that order, and adds the properties of the first one that claims the host. The
 * constructor checks the kernel modules once to decide whether "Speed" comes from cpufreq's
 * maximum frequency or from cpuinfo. m_lastRead holds the previous collection's time, so each
 * record carries the time since the last one, and the first record carries zero.
 */
#include "system/linux/groups/SystemPropertyGroup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <utility>

#include "common/Azure/MetaData.h"
#include "common/EC2/InstanceMetaData.h"
#include "common/Google/ComputeMetaData.h"
#include "common/Http/Get.h"
#include "common/Math/Math.h"
#include "common/logging/Log.h"
#include "common/properties/VirtualizationDetector.h"
#include "common/utils/Clock.h"
#include "common/utils/Utils.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcCpuinfo.h"
#include "system/linux/proc/ProcMemInfo.h"
#include "system/linux/proc/ProcModules.h"
#include "system/linux/utility/OSRelease.h"
#include "system/linux/utility/PageSize.h"
#include "system/linux/utility/Uname.h"

namespace System::Groups {

namespace {

using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

const char* const RECORD_NAME = "System_Properties";
const char* const MAX_FREQUENCY_PATH = "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
constexpr double KHZ_PER_MHZ = 1000.0;
constexpr double BYTES_PER_GIB = 1073741824.0;

// Fixed notation with three fraction digits, so 2400000 kHz divided by 1000 becomes "2400.000".
std::string ThreeDecimals(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << value;
  return out.str();
}

// The processor's maximum frequency in MHz, from the cpufreq file in kHz.
std::string getMaximumCpuSpeed() {
  auto& log = Log::Get();
  const std::string path = System::getFSPrefix() + MAX_FREQUENCY_PATH;
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives "Unknown". errno is copied before the log call, which could
  // change it.
  if (!in) {
    const int reason = errno;
    log(error) << "Unable to retrieve maximum CPU frequency from file: " << path
               << ". Reason: " << std::strerror(reason);
    return "Unknown";
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  log(debug) << "Raw maximum CPU frequency value in KHz: " << content;
  // strtod reads the leading number and ignores the trailing newline, so "3500000\n" gives
  // "3500.000". Content that does not start with a number reads as 0 and gives "0.000".
  const std::string speed = ThreeDecimals(std::strtod(content.c_str(), nullptr) / KHZ_PER_MHZ);
  log(debug) << "Formatted CPU frequency value in MHz: " << speed;
  return speed;
}

// Total memory in GiB, or "N/A" when meminfo gives no usable "MemTotal".
std::string TotalMemory() {
  try {
    System::Proc::ProcMemInfo meminfo(System::getFSPrefix() + "/proc/meminfo");
    meminfo.Read();
    // meminfo gives MemTotal in kibibytes. Multiplying by KB_TO_BYTES gives bytes, and dividing by
    // 2^30 gives GiB.
    const std::uint64_t kib = Common::Math::StringToUint64(meminfo.GetValue("MemTotal"));
    return ThreeDecimals(static_cast<double>(kib) * System::Proc::KB_TO_BYTES / BYTES_PER_GIB);
  } catch (const std::exception& e) {
    Log::Get()(error) << "Unable to retrieve the total memory value. Reason: " << e.what();
    return "N/A";
  }
}

// An empty answer from a metadata service leaves the property out rather than sending an empty
// value.
void AddIfNotEmpty(PropertyList& properties, const char* name, std::string value) {
  if (!value.empty()) {
    properties.emplace_back(name, std::move(value));
  }
}

// Stops at the first provider that recognises the host as its instance. With none, no cloud
// properties are added. The metadata objects are built here, so every collection queries the
// services again.
void AddCloudProperties(PropertyList& properties) {
  const Common::EC2::InstanceMetaData ec2;
  if (ec2.GetIsEC2Instance()) {
    AddIfNotEmpty(properties, "Instance_Type", ec2.GetInstanceType());
    AddIfNotEmpty(properties, "Instance_ID", ec2.GetInstanceID());
    AddIfNotEmpty(properties, "Availability_Zone", ec2.GetInstanceAvailabilityZone());
    return;
  }
  const Common::Azure::MetaData azure;
  if (azure.IsAzureVirtualMachine()) {
    AddIfNotEmpty(properties, "Virtual_Machine_Type", azure.GetVirtualMachineType());
    AddIfNotEmpty(properties, "Virtual_Machine_ID", azure.GetVirtualMachineID());
    AddIfNotEmpty(properties, "Location", azure.GetVirtualMachineLocation());
    return;
  }
  const Common::Google::ComputeMetaData google;
  if (google.IsGoogleVirtualMachine()) {
    AddIfNotEmpty(properties, "Virtual_Machine_Type", google.GetVirtualMachineType());
    const std::string id = google.GetVirtualMachineID();
    if (!id.empty()) {
      // Unlike the EC2 and Azure identifiers, Google's (a long decimal
      // number) is reported in double quotes.
      properties.emplace_back("Virtual_Machine_ID", "\"" + id + "\"");
    }
    AddIfNotEmpty(properties, "Location", google.GetVirtualMachineLocation());
  }
}

}  // namespace

SystemPropertyGroup::SystemPropertyGroup(boost::posix_time::time_duration collectionInterval,
                                         const std::string& jsonGroupName, const std::string& streamTopic,
                                         bool collectResources, int interruptDescriptor)
    : MetricGroup(collectionInterval, jsonGroupName, streamTopic, collectResources),
      m_hasVariableCPUFrequency(false),
      m_interruptDescriptor(interruptDescriptor) {
  // The base group sends this record at start-up as well as on its interval.
  m_sendAtStartup = true;
  // The module list is read only once, here. A cpufreq module loaded later is not seen until the
  // group is built again.
  const System::Proc::ProcModules modules(System::getFSPrefix() + System::Proc::PROC_MODULES_DEFAULT_PATH);
  m_hasVariableCPUFrequency = modules.hasModule(System::Proc::KERNEL_MODULE_CPUFREQ);
  Log::Get()(debug) << "variable CPU frequency state: " << (m_hasVariableCPUFrequency ? 1 : 0);
}

SystemPropertyGroup::~SystemPropertyGroup() = default;

void SystemPropertyGroup::GatherStatistics() {
  auto& log = Log::Get();
  // The metadata exchanges below end at once when the agent stops.
  const Common::Http::ScopedInterrupt interrupt(m_interruptDescriptor);
  // Drops the previous collection's record, so m_metrics only ever holds this call's record.
  m_metrics.clear();
  const System::Utility::Uname uname;

  PropertyList properties;
  // 21 is the most one record can hold: seven uname and OS values, Virtualization, Model, Type,
  // Speed, up to three cloud values, Chips, Cores, Threads_Per_Core, Logical_CPU_Count, Memory,
  // Page_Size and new_data.
  properties.reserve(21);
  properties.emplace_back("Domain_Name", uname.getDomainName());
  properties.emplace_back("Machine", uname.getMachine());
  properties.emplace_back("Release", uname.getRelease());
  properties.emplace_back("System_Name", uname.getSystemName());
  properties.emplace_back("Version", uname.getVersion());
  properties.emplace_back("Node_Name", Common::Utils::GetHostName());
  // An OS name that cannot be read is still sent, as an empty value.
  properties.emplace_back("OS_Release", System::Utility::ReadOperatingSystemName().value_or(""));

  const Common::Properties::VirtualizationDetector detector;
  properties.emplace_back("Virtualization",
                          Common::Properties::GetVirtualizationTypeString(detector.GetVirtualizationType()));

  const System::Proc::ProcCpuinfo cpuinfo(System::getFSPrefix() + "/proc/cpuinfo");
  properties.emplace_back("Model", cpuinfo.vendorID() + " Family " + cpuinfo.family() + " Model " + cpuinfo.model() +
                                       " Stepping " + cpuinfo.stepping());
  properties.emplace_back("Type", cpuinfo.modelName());
  // With a cpufreq module loaded, the momentary cpuinfo speed follows load, so the fixed maximum
  // is reported instead.
  properties.emplace_back("Speed", m_hasVariableCPUFrequency ? getMaximumCpuSpeed() : cpuinfo.speed());

  AddCloudProperties(properties);

  // validate only fills cpuinfoError. The counts below are sent even when it reports a problem,
  // and the error is logged after Memory has been added.
  std::string cpuinfoError;
  cpuinfo.validate(cpuinfoError);
  properties.emplace_back("Chips", std::to_string(cpuinfo.sockets()));
  properties.emplace_back("Cores", std::to_string(cpuinfo.coresPerSocket()));
  properties.emplace_back("Threads_Per_Core", std::to_string(cpuinfo.threadsPerCore()));
  properties.emplace_back("Logical_CPU_Count", std::to_string(cpuinfo.count()));
  properties.emplace_back("Memory", TotalMemory());
  if (!cpuinfoError.empty()) {
    log(error) << cpuinfoError;
  }

  const System::Utility::PageSize pageSize;
  properties.emplace_back("Page_Size", std::to_string(pageSize.GetPageSize()));
  log(debug) << "System page size: " << pageSize.GetPageSize();

  const boost::posix_time::ptime now = Common::Utils::Clock::UtcNow();
  // On the first collection m_lastRead is not-a-date-time, so the interval is zero. After that it
  // is the wall time between calls; calls at 10:00:00 and 10:15:00 give 15 minutes.
  const boost::posix_time::time_duration interval =
      m_lastRead.is_not_a_date_time() ? boost::posix_time::time_duration(0, 0, 0) : now - m_lastRead;
  m_lastRead = now;

  properties.emplace_back("new_data", IsNewData());
  // The record has an empty metric list. Everything it reports is in the properties, which are
  // moved in.
  m_metrics.emplace_back(CollectionData(RECORD_NAME, interval, 0.0),
                         std::make_pair(MetricList{}, std::move(properties)));
}

}  // namespace System::Groups
