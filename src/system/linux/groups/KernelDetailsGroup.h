#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"
#include "common/metrics/MetricMessage.h"
#include "system/linux/proc/ProcLoadAvg.h"
#include "system/linux/proc/ProcMemInfo.h"
#include "system/linux/proc/ProcStatReader.h"
#include "system/linux/proc/ProcVmStat.h"

namespace System::Groups {

// Counters reported as their growth since the previous cycle.
enum class DiffIndicies { DeltaContextSwitches = 0, DeltaProcesses = 1, DeltaSwapIn = 2, DeltaSwapOut = 3 };
// Values reported as read.
enum class SnapshotIndicies { ProcessCount = 0, ActiveMemory = 1, InactiveMemory = 2 };

// The "Kernel_Details" group: active and inactive memory and the number of
// scheduling entities as read, and the context switches, created processes
// and swapped pages since the previous cycle, from /proc/stat, /proc/vmstat,
// /proc/loadavg and /proc/meminfo, in one "Kernel_Details" record per cycle.
// A value whose reading failed is left out of the record.
class KernelDetailsGroup : public Common::Metrics::MetricGroup {
 public:
  KernelDetailsGroup(const std::string& meminfoFile, const std::string& vmstatFile, const std::string& statFile,
                     const std::string& loadavgFile, boost::posix_time::time_duration interval,
                     const std::string& groupName, const std::string& streamTopic, bool collectResources);
  // Reads the four files below the file-system prefix.
  KernelDetailsGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                     const std::string& streamTopic, bool collectResources);
  ~KernelDetailsGroup() override;

  void GatherStatistics() override;
  // Always true: the record goes out every cycle, also without metrics.
  bool DoCalculations() override;

  void AddSnapshotMetric(Common::Metrics::MetricList& metrics, const std::string& name, SnapshotIndicies slot) const;
  void AddDiffMetric(Common::Metrics::MetricList& metrics, const std::string& name, DiffIndicies slot) const;

 private:
  // The sections of one reading; false ends the cycle's reading.
  bool ReadStat();
  void ReadVmstat();
  bool ReadLoadavg();
  void ReadMeminfo();

  boost::posix_time::ptime m_lastRead;
  boost::posix_time::time_duration m_actualInterval;
  std::map<DiffIndicies, std::uint64_t> m_previousValues;
  std::map<DiffIndicies, std::uint64_t> m_currentValues;
  std::map<SnapshotIndicies, std::uint64_t> m_snapshotValues;
  std::string m_meminfoFile;
  std::string m_vmstatFile;
  std::string m_statFile;
  std::string m_loadavgFile;
  System::Proc::ProcMemInfo m_memInfo;
  System::Proc::ProcVmStat m_vmStat;
  System::Proc::ProcStatReader m_procStat;
  System::Proc::ProcLoadAvg m_loadAvg;
  // When the readings in m_previousValues and m_currentValues were taken:
  // after a cycle without counters the differences span more than one cycle.
  boost::posix_time::ptime m_previousValuesRead;
  boost::posix_time::ptime m_currentValuesRead;
};

}  // namespace System::Groups
