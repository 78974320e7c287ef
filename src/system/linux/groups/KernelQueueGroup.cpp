/*
 * Builds one record per cycle from /proc/loadavg and the processor count of /proc/stat, all inside
 * GatherStatistics; DoCalculations adds nothing. A failure to read either file leaves the cycle
 * with no record.
 */
#include "system/linux/groups/KernelQueueGroup.h"

#include <exception>
#include <utility>

#include "common/logging/Log.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcStatReader.h"

namespace System::Groups {

using boost::posix_time::time_duration;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

// The reader is built from the same path kept in m_groupFile, which only the error message uses.
KernelQueueGroup::KernelQueueGroup(const std::string& groupFile, time_duration interval, const std::string& groupName,
                                   const std::string& streamTopic, bool collectResources)
    : MetricGroup(interval, groupName, streamTopic, collectResources), m_groupFile(groupFile), m_loadavg(groupFile) {}

KernelQueueGroup::KernelQueueGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                                   bool collectResources)
    : KernelQueueGroup(System::getFSPrefix() + "/proc/loadavg", interval, groupName, streamTopic, collectResources) {}

KernelQueueGroup::~KernelQueueGroup() = default;

void KernelQueueGroup::GatherStatistics() {
  // The record is cleared before reading, so a failed read does not resend the previous cycle's
  // record.
  m_metrics.clear();
  try {
    m_loadavg.Read();
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Unable to read " << m_groupFile << ". Error: " << e.what();
    return;
  }

  // The stat file's path is built anew each cycle: only the processor count
  // is wanted from it.
  const std::string statFile = System::getFSPrefix() + "/proc/stat";
  System::Proc::ProcStatReader stat(statFile);
  try {
    stat.ReadFile();
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Unable to open " << statFile << " for reading. Error: " << e.what();
    return;
  }
  const double processors = static_cast<double>(stat.GetCPUCount());

  MetricList metrics;
  metrics.reserve(5);
  metrics.emplace_back("Run_Queue", m_loadavg.GetRunQueueSize());
  // This is the run queue per processor: a run queue of 6 on 4 processors gives 1.5.
  metrics.emplace_back("CPU_Queue", static_cast<double>(m_loadavg.GetRunQueueSize()) / processors);
  metrics.emplace_back("Load_1_Minute", m_loadavg.GetOneMinLoadAvg());
  metrics.emplace_back("Load_5_Minute", m_loadavg.GetFiveMinLoadAvg());
  metrics.emplace_back("Load_15_Minute", m_loadavg.GetFifteenMinLoadAvg());
  PropertyList properties;
  properties.emplace_back("new_data", IsNewData());
  // The interval comes from the load average reader, not from a clock read here.
  m_metrics.emplace_back(CollectionData("Kernel_Queue", m_loadavg.GetActualInterval(), 0.0),
                         std::make_pair(std::move(metrics), std::move(properties)));
}

}  // namespace System::Groups
