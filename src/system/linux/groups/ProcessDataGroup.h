#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/Config/Collection/ProcessDataConfig.h"
#include "common/metrics/MetricGroup.h"
#include "common/metrics/TopN.h"
#include "common/metrics/reduction/IdentifierReduction.h"
#include "common/metrics/reduction/NamedReduction.h"
#include "common/metrics/reduction/ProcessDataReduction.h"
#include "common/metrics/reduction/TreeReduction.h"
#include "common/metrics/workload/Workload.h"
#include "system/linux/docker/ContainerFactory.h"
#include "system/linux/loginCache/CacheManager.h"
#include "system/linux/proc/ProcFile.h"
#include "system/linux/proc/ProcTimeConverter.h"
#include "system/linux/utility/SystemdServices.h"

namespace System::Groups {

// Task id text (decimal) to container id. Threads are listed too; a record
// looks up its process id.
using PidToContainerMap = std::map<std::string, std::string>;

// Seconds since boot (sysinfo).
std::uint64_t SystemUptimeSeconds();
// Bytes per memory page (sysconf).
std::uint64_t SystemPageSize();
// An empty container map: a host without containers.
PidToContainerMap NoContainerMap();

// What the process data group asks of the host outside /proc. Real by
// default; tests replace single members.
struct ProcessDataHost {
  std::function<std::uint64_t()> uptimeSeconds = SystemUptimeSeconds;
  std::function<std::uint64_t()> pageSize = SystemPageSize;
  // Asked once per cycle; discovers the containers anew each time.
  std::function<PidToContainerMap()> containerMap = System::Docker::ContainerFactory::GetPidToContainerIdMap;
  System::LoginCache::UserLookup userLookup = System::LoginCache::LookupUserName;
  // Root of the systemd cgroup tree, read without the file-system prefix.
  std::string systemdRoot = System::Utility::SYSTEMD_CGROUP_ROOT;
};

// One process's reading.
struct RawData {
  std::uint64_t AverageMemory = 0;  // virtual size, bytes
  boost::posix_time::ptime BeginTime;
  // Clock ticks after boot: with the process id, what tells this process
  // from an earlier one that had the same id in the same second.
  std::uint64_t StartTicks = 0;
  std::string Command;
  std::string FullCommand;
  std::uint64_t ElapsedTime = 0;       // seconds, at most the collection interval
  std::uint64_t ElapsedTimeTotal = 0;  // seconds since BeginTime
  std::string GroupID;
  std::string LoginID;
  std::string Login;
  std::string ProcessID;
  std::string ParentProcessID;
  std::uint64_t PhysicalIOCount = 0;
  std::uint64_t PhysicalIOCountTotal = 0;
  std::uint64_t RSS = 0;           // bytes
  std::uint64_t SharedMemory = 0;  // bytes
  std::uint64_t DiskDataRead = 0;
  std::uint64_t DiskDataReadTotal = 0;
  std::uint64_t DiskDataWrite = 0;
  std::uint64_t DiskDataWriteTotal = 0;
  std::uint64_t Threads = 0;
  std::uint64_t KernelTime = 0;  // clock ticks
  std::uint64_t KernelTimeTotal = 0;
  std::uint64_t UserTime = 0;
  std::uint64_t UserTimeTotal = 0;
};

// Finds, for a process id text and start time in clock ticks, the first
// entry of a reading with both: what a search from the front finds, at
// constant cost per process, so a cycle stays linear in the number of
// processes.
class ReadingIndex {
 public:
  explicit ReadingIndex(const std::vector<RawData>& reading);
  // Null when no entry has the key.
  const RawData* Find(const std::string& processId, std::uint64_t startTicks) const;

 private:
  struct Key {
    const std::string* processId;
    std::uint64_t startTicks;
    bool operator==(const Key& other) const { return startTicks == other.startTicks && *processId == *other.processId; }
  };
  struct Hash {
    std::size_t operator()(const Key& key) const;
  };

  const std::vector<RawData>& m_reading;
  std::unordered_map<Key, std::size_t, Hash> m_first;
};

// The "Process_Data" group: every process of the host each cycle, as one
// record per process, a record for busy CPU time the current processes do
// not account for, and a summary with the process count. Its first cycle
// sends nothing. Post-processing (reductions, ranking, workloads, service
// names) is built here and runs in PostProcess.
class ProcessDataGroup : public Common::Metrics::MetricGroup {
 public:
  ProcessDataGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                   const std::string& streamTopic, bool collectResources,
                   const Common::Config::Collection::ProcessDataConfig& settings, ProcessDataHost host = {});
  ~ProcessDataGroup() override;

  void GatherStatistics() override;
  bool DoCalculations() override { return true; }
  // Reduces, ranks, converts and annotates the cycle's records into
  // m_metrics: the summary, then the workload messages and one empty
  // "Workload" record, then the process records.
  void PostProcess() override;

  // Appends the metric "Delta" (the machine's CPU milliseconds of the
  // interval) to every record.
  void AddCPUDelta(Common::Metrics::MetricMessageList& records) const;
  // Appends the named workload of each process record's PID as "Workload".
  void AddWorkloadNames();
  // Appends the systemd service of each record's PID as "Service"; the
  // service map is built anew on every call.
  void AddServiceNames(Common::Metrics::MetricMessageList& records) const;

  // The user name of a user id text, "N/A" when none is known or the cache
  // had to be restarted.
  std::string getProcessOwnerName(const std::string& loginId);
  // Reads the aggregate "cpu" line of a stat file into the four CPU values.
  void CalculateServerCPUInfo(const std::string& path);
  // Appends the completed-CPU record when the processes' ticks fall short
  // of the machine's busy ticks.
  void AddCompletedCPU(const std::uint64_t& kernelTicks, const std::uint64_t& userTicks);

  const Common::Config::Collection::ProcessDataConfig& GetSettings() const { return m_settings; }
  const Common::Metrics::TopN& GetTopN() const { return m_topN; }
  const Common::Metrics::Reduction::TreeReduction* GetTreeReduction() const { return m_treeReduction.get(); }
  const Common::Metrics::Reduction::IdentifierReduction* GetIdentifierReduction() const {
    return m_identifierReduction.get();
  }
  const Common::Metrics::Reduction::NamedReduction* GetNamedReduction() const { return m_namedReduction.get(); }
  const Common::Metrics::Workload::Workload& GetWorkload() const { return m_workload; }

  // Views for tests and the benchmark.
  const Common::Metrics::MetricMessageList& GetProcessData() const { return m_processData; }
  const Common::Metrics::Reduction::ProcessDataReduction* GetProcessDataReduction() const {
    return m_processDataReduction.get();
  }
  System::LoginCache::CacheManager& GetCacheManager() { return *m_cacheManager; }
  const std::vector<RawData>& GetLastReading() const { return m_lastReading; }
  std::uint64_t GetCPUDelta() const { return m_CPUDelta; }
  std::uint64_t GetCPUBusy() const { return m_CPUBusy; }
  std::uint64_t GetCPUUser() const { return m_CPUUser; }
  std::uint64_t GetCPUSystem() const { return m_CPUSystem; }
  const boost::posix_time::ptime& GetSystemStartTime() const { return m_systemStartTime; }
  // Puts the machine's CPU ticks of an interval in place, as a reading of
  // the "cpu" line would.
  void SetCPUValues(std::uint64_t delta, std::uint64_t busy, std::uint64_t user, std::uint64_t system) {
    m_CPUDelta = delta;
    m_CPUBusy = busy;
    m_CPUUser = user;
    m_CPUSystem = system;
  }

 private:
  // Which I/O totals of a process were read in this cycle.
  struct IOTotalsRead {
    bool count = false;
    bool readBytes = false;
    bool writeBytes = false;
  };
  // Reads one process's I/O totals.
  IOTotalsRead ReadProcessIO(const std::string& procRoot, std::uint64_t pid, const System::Proc::FileReadResult& io,
                             RawData& entry) const;
  // Turns the I/O totals into interval values against the previous reading
  // of the same process (none: a new process).
  static void AdvanceProcessIO(const IOTotalsRead& read, const RawData* previous, RawData& entry);
  // Whether a total of the process is below the previous reading's: the
  // kernel keeps these counters in 64 bits, so the id and start tick were
  // reused and this is another process.
  static bool CountersWentDown(const RawData& entry, const RawData& previous, const IOTotalsRead& read);
  Common::Metrics::MetricMessage ProcessRecord(const RawData& entry, const PidToContainerMap& containers,
                                               bool ioPermitted, bool first) const;

  boost::posix_time::ptime m_lastRead;
  std::vector<RawData> m_lastReading;
  Common::Metrics::TopN m_topN;
  Common::Metrics::MetricMessageList m_processData;
  std::uint64_t m_pageSizeBytes = 0;
  System::Proc::ProcTimeConverter m_procTimeConverter;
  std::unique_ptr<System::LoginCache::CacheManager> m_cacheManager;
  boost::posix_time::time_duration m_actualInterval;
  Common::Config::Collection::ProcessDataConfig m_settings;
  std::unique_ptr<Common::Metrics::Reduction::TreeReduction> m_treeReduction;
  std::unique_ptr<Common::Metrics::Reduction::IdentifierReduction> m_identifierReduction;
  std::unique_ptr<Common::Metrics::Reduction::NamedReduction> m_namedReduction;
  std::unique_ptr<Common::Metrics::Reduction::ProcessDataReduction> m_processDataReduction;
  Common::Metrics::Workload::Workload m_workload;
  std::vector<std::uint64_t> m_prevCPUDelta;
  std::uint64_t m_CPUDelta = 0;
  std::uint64_t m_CPUBusy = 0;
  std::uint64_t m_CPUUser = 0;
  std::uint64_t m_CPUSystem = 0;
  boost::posix_time::ptime m_systemStartTime;
  ProcessDataHost m_host;
};

}  // namespace System::Groups
