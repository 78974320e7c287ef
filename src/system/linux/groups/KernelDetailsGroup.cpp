/*
 * Reads four /proc files each cycle into two kinds of values. Counters (context switches, created
 * processes, swapped pages) are kept in a current and a previous map. Snapshot values (memory,
 * scheduling entities) are kept for the current cycle only. GatherStatistics rotates the last
 * non-empty counter map, with its read time, into the previous one, then reads stat, vmstat,
 * loadavg and meminfo in that order, stopping after a failed stat or loadavg read. DoCalculations
 * builds a single record from whatever values are present, adding differences only when both
 * counter maps hold the same counters.
 */
#include "system/linux/groups/KernelDetailsGroup.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/logging/Log.h"
#include "common/metrics/Diff.h"
#include "common/utils/Clock.h"
#include "system/linux/FileSystemPrefix.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

namespace {

// The first number of a stat line; a label without numbers is as broken as a
// missing one.
std::uint64_t FirstValue(const System::Proc::ProcStatReader& reader, const std::string& label) {
  const auto& values = reader.GetValues(label);
  if (values.empty()) {
    throw std::runtime_error("Label " + label + " has no value in proc file " + reader.GetFileName());
  }
  return values.front();
}

}  // namespace

KernelDetailsGroup::KernelDetailsGroup(const std::string& meminfoFile, const std::string& vmstatFile,
                                       const std::string& statFile, const std::string& loadavgFile,
                                       time_duration interval, const std::string& groupName,
                                       const std::string& streamTopic, bool collectResources)
    : MetricGroup(interval, groupName, streamTopic, collectResources),
      m_actualInterval(0, 0, 0),
      m_meminfoFile(meminfoFile),
      m_vmstatFile(vmstatFile),
      m_statFile(statFile),
      m_loadavgFile(loadavgFile),
      m_memInfo(meminfoFile),
      m_vmStat(vmstatFile),
      m_procStat(statFile),
      m_loadAvg(loadavgFile) {}

KernelDetailsGroup::KernelDetailsGroup(time_duration interval, const std::string& groupName,
                                       const std::string& streamTopic, bool collectResources)
    : KernelDetailsGroup(System::getFSPrefix() + "/proc/meminfo", System::getFSPrefix() + "/proc/vmstat",
                         System::getFSPrefix() + "/proc/stat", System::getFSPrefix() + "/proc/loadavg", interval,
                         groupName, streamTopic, collectResources) {}

KernelDetailsGroup::~KernelDetailsGroup() = default;

void KernelDetailsGroup::GatherStatistics() {
  // The record is emptied here, so each cycle's record replaces the last one.
  m_metrics.clear();
  // Only a non-empty counter map is rotated, and its read time with it. After a cycle whose
  // /proc/stat read failed, the previous map is the older reading and the differences span two
  // cycles.
  if (!m_currentValues.empty()) {
    m_previousValues = std::move(m_currentValues);
    m_currentValues.clear();
    m_previousValuesRead = m_currentValuesRead;
  }
  // Snapshots are never carried over, so a failed read leaves its values out of this cycle's
  // record.
  m_snapshotValues.clear();

  const ptime now = Common::Utils::Clock::UtcNow();
  // The interval is measured on every call, whether or not any file reads. It is the record's
  // interval when no difference is reported.
  m_actualInterval = m_lastRead.is_not_a_date_time() ? time_duration(0, 0, 0) : now - m_lastRead;
  m_lastRead = now;
  m_currentValuesRead = now;

  // A failed /proc/stat read ends the cycle, so neither swap counters nor snapshots are read.
  if (!ReadStat()) {
    return;
  }
  // A vmstat failure does not stop the cycle. The current map then holds e.g. 2 counters where the
  // previous holds 4, so DoCalculations sends no differences.
  ReadVmstat();
  // A loadavg failure skips meminfo too, leaving no snapshot values.
  if (!ReadLoadavg()) {
    return;
  }
  ReadMeminfo();
}

bool KernelDetailsGroup::ReadStat() {
  try {
    m_procStat.ReadFile();
    const std::uint64_t contextSwitches = FirstValue(m_procStat, "ctxt");
    // ctxt is stored before processes is looked up, so a missing processes label leaves one
    // counter in the map.
    m_currentValues[DiffIndicies::DeltaContextSwitches] = contextSwitches;
    const std::uint64_t processes = FirstValue(m_procStat, "processes");
    m_currentValues[DiffIndicies::DeltaProcesses] = processes;
    Log::Get()(Common::Logging::debug) << "Kernel Details from /proc/stat - Context Switches: " << contextSwitches
                                       << " Processes: " << processes;
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Failure to read " << m_statFile
                                       << " for kernel details collection. Reason: " << e.what();
    return false;
  }
  return true;
}

void KernelDetailsGroup::ReadVmstat() {
  try {
    m_vmStat.Read();
    const std::uint64_t swapIn = m_vmStat.getValue("pswpin");
    const std::uint64_t swapOut = m_vmStat.getValue("pswpout");
    m_currentValues[DiffIndicies::DeltaSwapIn] = swapIn;
    m_currentValues[DiffIndicies::DeltaSwapOut] = swapOut;
    Log::Get()(Common::Logging::debug) << "Kernel Details from /proc/vmstat - Pages Swapped In: " << swapIn
                                       << " Pages Swapped Out: " << swapOut;
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Failure to read /proc/vmstat for kernel details collection. Reason: "
                                       << e.what();
  }
}

bool KernelDetailsGroup::ReadLoadavg() {
  try {
    m_loadAvg.Read();
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Failure to read loadavg data. Error: " << e.what();
    return false;
  }
  m_snapshotValues[SnapshotIndicies::ProcessCount] = m_loadAvg.GetTotalProcessCount();
  Log::Get()(Common::Logging::debug) << "Kernel Details from /proc/loadavg - Total Process Count: "
                                     << m_loadAvg.GetTotalProcessCount();
  return true;
}

void KernelDetailsGroup::ReadMeminfo() {
  // Read() sits outside the try, so an exception from it leaves GatherStatistics; only the lookups
  // below are caught.
  m_memInfo.Read();
  try {
    const std::uint64_t active = m_memInfo.getValueInBytes("Active");
    const std::uint64_t inactive = m_memInfo.getValueInBytes("Inactive");
    m_snapshotValues[SnapshotIndicies::ActiveMemory] = active;
    m_snapshotValues[SnapshotIndicies::InactiveMemory] = inactive;
    Log::Get()(Common::Logging::debug) << "Kernel Details from /proc/meminfo - Active Bytes: " << active
                                       << " Inactive Bytes: " << inactive;
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Failure to read /proc/meminfo for kernel details collection. Reason: "
                                       << e.what();
  }
}

void KernelDetailsGroup::AddSnapshotMetric(MetricList& metrics, const std::string& name, SnapshotIndicies slot) const {
  // A slot not read this cycle adds no metric.
  const auto found = m_snapshotValues.find(slot);
  if (found != m_snapshotValues.end()) {
    metrics.emplace_back(name, found->second);
  }
}

void KernelDetailsGroup::AddDiffMetric(MetricList& metrics, const std::string& name, DiffIndicies slot) const {
  const auto previous = m_previousValues.find(slot);
  const auto current = m_currentValues.find(slot);
  // Both readings must hold the slot, otherwise the metric is left out.
  if (previous != m_previousValues.end() && current != m_currentValues.end()) {
    metrics.emplace_back(name, Common::Metrics::Diff::ComputeDiffRollover(previous->second, current->second));
  }
}

bool KernelDetailsGroup::DoCalculations() {
  MetricList metrics;
  AddSnapshotMetric(metrics, "Active_Memory", SnapshotIndicies::ActiveMemory);
  AddSnapshotMetric(metrics, "Inactive_Memory", SnapshotIndicies::InactiveMemory);
  AddSnapshotMetric(metrics, "Process_Count", SnapshotIndicies::ProcessCount);

  time_duration interval = m_actualInterval;
  // The counters are stored only as the sets {ctxt}, {ctxt, processes} or all four, so equal sizes
  // mean the same counters.
  if (!m_currentValues.empty() && !m_previousValues.empty() && m_currentValues.size() == m_previousValues.size()) {
    const std::size_t before = metrics.size();
    AddDiffMetric(metrics, "Context_Switches", DiffIndicies::DeltaContextSwitches);
    AddDiffMetric(metrics, "Processes", DiffIndicies::DeltaProcesses);
    AddDiffMetric(metrics, "Swap_In", DiffIndicies::DeltaSwapIn);
    AddDiffMetric(metrics, "Swap_Out", DiffIndicies::DeltaSwapOut);
    // Differences use the span between the two readings. With 60 s cycles and one failed
    // /proc/stat read between them, that is 120 s, while m_actualInterval is 60 s.
    if (metrics.size() != before) {
      interval = m_currentValuesRead - m_previousValuesRead;
    }
  }

  PropertyList properties;
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(CollectionData("Kernel_Details", interval, 0.0),
                         std::make_pair(std::move(metrics), std::move(properties)));
  return true;
}

}  // namespace System::Groups
