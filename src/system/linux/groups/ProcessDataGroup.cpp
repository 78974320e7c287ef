/*
 * Builds the "Process_Data" records from /proc once per cycle. GatherStatistics reads the
 * aggregate cpu line, then the per-process stat table with its io files, and pairs each process
 * with last cycle's reading by PID and start ticks to turn cumulative counters into interval
 * values. It emits one record per process, one for CPU time of processes that ended, and a
 * Process_Count summary. PostProcess must follow GatherStatistics in the same cycle: it builds
 * workloads from a copy of the records, reduces and ranks the records, and adds workload names,
 * service names and the Delta metric. The first cycle only primes the baselines and emits nothing.
 */
#include "system/linux/groups/ProcessDataGroup.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/logging/Log.h"
#include "common/metrics/Constants.h"
#include "common/metrics/Diff.h"
#include "common/utils/Clock.h"
#include "common/utils/JsonText.h"
#include "common/utils/PerfTimer.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/groups/CounterAdvance.h"
#include "system/linux/proc/ProcFile.h"
#include "system/linux/proc/ProcPidIO.h"
#include "system/linux/proc/ProcPidStat.h"
#include "system/linux/proc/ProcStatReader.h"
#include "system/linux/utility/SystemdServices.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Config::Collection::SortType;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::MetricMessage;
using Common::Metrics::MULTI_IDENTIFIER;
using Common::Metrics::PropertyList;
using Common::Metrics::Reduction::ReductionType;

namespace {

// Shared by every process record, the completed-CPU record and the Process_Count summary.
constexpr char RECORD_NAME[] = "Process_Data";
// Columns of the aggregate "cpu" line of /proc/stat that the busy time needs.
constexpr std::size_t CPU_USER = 0;
constexpr std::size_t CPU_IDLE = 3;
constexpr std::size_t CPU_IOWAIT = 4;
// The busy calculation indexes columns up to 4, so a cpu line with fewer than five values is
// rejected before any indexing.
constexpr std::size_t CPU_MIN_VALUES = 5;
// Any user can start a process whose command line alone is larger than a
// Kafka message may be; "Full_Command" keeps its first bytes and its length.
constexpr std::size_t FULL_COMMAND_MAX_BYTES = 65536;

// "%Y-%m-%d %H:%M:%S UTC" of a UTC time, seconds without fraction. Written
// by hand: it runs for every process record of every cycle, and a stream
// with a time facet costs a multiple of the rest of the record.
std::string FormatPTime(const ptime& time) {
  // Special times such as not-a-date-time have no calendar fields, so boost's own text is used for
  // them.
  if (time.is_special()) {
    return boost::posix_time::to_simple_string(time);
  }
  const boost::gregorian::date::ymd_type ymd = time.date().year_month_day();
  const time_duration day = time.time_of_day();
  // A four-digit year gives 23 characters, well inside the buffer.
  char text[48];
  const int length =
      std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d UTC", static_cast<int>(ymd.year),
                    static_cast<int>(ymd.month), static_cast<int>(ymd.day), static_cast<int>(day.hours()),
                    static_cast<int>(day.minutes()), static_cast<int>(day.seconds()));
  // snprintf's return value excludes the terminator, so it is exactly the text length.
  return std::string(text, static_cast<std::size_t>(length));
}

// Drops the fractional seconds, e.g. 10:00:05.734 becomes 10:00:05, so the derived system start
// time and every process Start_Time land on whole seconds.
ptime WholeSeconds(const ptime& time) {
  if (time.is_special()) {
    return time;
  }
  return {time.date(), boost::posix_time::seconds(time.time_of_day().total_seconds())};
}

// These wrappers choose the unsigned or double Metric constructor explicitly, whatever the type of
// the field passed in.
Common::Metrics::Metric U64(const char* name, std::uint64_t value) {
  return {name, value};
}
Common::Metrics::Metric Double(const char* name, double value) {
  return {name, value};
}

}  // namespace

// A failed call or a negative uptime gives 0, which makes the system start time the current whole
// second.
std::uint64_t SystemUptimeSeconds() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0 || info.uptime < 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(info.uptime);
}

// sysconf returns -1 on failure; 0 then makes every Shared_Memory value 0.
std::uint64_t SystemPageSize() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::uint64_t>(size) : 0;
}

// An empty map means ProcessRecord adds no CID property to any record.
PidToContainerMap NoContainerMap() {
  return {};
}

// ---------------------------------------------------------------------------

ReadingIndex::ReadingIndex(const std::vector<RawData>& reading) : m_reading(reading) {
  // Keys hold a pointer to the ProcessID inside the reading, so the index is valid only while that
  // vector lives unchanged; GatherStatistics keeps the previous reading const for the whole loop
  // for this reason.
  m_first.reserve(reading.size());
  for (std::size_t i = 0; i < reading.size(); ++i) {
    m_first.emplace(Key{&reading[i].ProcessID, reading[i].StartTicks}, i);  // the first one stays
  }
}

std::size_t ReadingIndex::Hash::operator()(const Key& key) const {
  // The hash combines the PID text with the start ticks, so a reused PID with a new start time
  // usually hashes elsewhere.
  return std::hash<std::string>()(*key.processId) ^ (std::hash<std::uint64_t>()(key.startTicks) * 31);
}

const RawData* ReadingIndex::Find(const std::string& processId, std::uint64_t startTicks) const {
  // The key points at the caller's string only for the lookup. The result points into the indexed
  // reading, or is null when no entry has both the PID and the start ticks.
  const auto found = m_first.find(Key{&processId, startTicks});
  return found == m_first.end() ? nullptr : &m_reading[found->second];
}

// ---------------------------------------------------------------------------

ProcessDataGroup::ProcessDataGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                                   bool collectResources, const Common::Config::Collection::ProcessDataConfig& settings,
                                   ProcessDataHost host)
    : MetricGroup(interval, groupName, streamTopic, collectResources),
      m_actualInterval(0, 0, 0),
      m_settings(settings),
      m_host(std::move(host)) {
  // E.g. now 12:00:07.4 and uptime 3600 give a start of 11:00:07; process start times are offsets
  // from this value.
  const std::uint64_t uptime = m_host.uptimeSeconds();
  m_systemStartTime =
      WholeSeconds(Common::Utils::Clock::UtcNow()) - boost::posix_time::seconds(static_cast<long>(uptime));
  Log::Get()(Common::Logging::debug) << "System uptime: " << uptime << " seconds";
  Log::Get()(Common::Logging::debug) << "System start time: " << boost::posix_time::to_simple_string(m_systemStartTime);

  m_pageSizeBytes = m_host.pageSize();

  // Started here once; getProcessOwnerName restarts it when it is found dead.
  m_cacheManager = std::make_unique<System::LoginCache::CacheManager>(System::LoginCache::CACHE_THREAD_CHECK_TIME,
                                                                      m_host.userLookup);
  m_cacheManager->Start();
  Log::Get()(Common::Logging::debug) << "Started login id to user name caching.";

  // Workload records are converted from reduced process records; the names below are the
  // per-process identifiers and totals handed over as unused, and each reduction type below picks
  // the resource name property.
  m_workload.SetName("Workload");
  m_workload.SetUnusedPropertyNames(
      {"Start_Time", "Command", "Full_Command", "Login", "ID", "PID", "PPID", "GID", "CID", "Workload"});
  m_workload.SetUnusedMetricNames(
      {"Elapsed_Total", "User_Total", "System_Total", "PIO_Total", "Reads_Total", "Writes_Total"});

  // Base list of multi-valued properties for the reductions and TopN; each case appends the
  // identity properties its grouping does not key on.
  std::vector<Common::Metrics::TopN::MultiProperty> multi = {
      {"PPID", MULTI_IDENTIFIER},
      {"Full_Command", MULTI_IDENTIFIER},
      {"GID", MULTI_IDENTIFIER},
      {"CID", MULTI_IDENTIFIER},
      {"PID", Common::Metrics::MULTI_PID_IDENTIFIER},
      {"Start_Time", Common::Metrics::MULTI_START_TIME_IDENTIFIER}};
  std::vector<std::string> other;
  std::vector<std::string> reductionProperties;

  // Only the reduction object for the configured type is created, and PostProcess dispatches on
  // the same type, so it only calls the object built here.
  switch (m_settings.GetWorkloadType()) {
    case ReductionType::User:
      multi.emplace_back("Command", MULTI_IDENTIFIER);
      other = {"Login", "ID"};
      reductionProperties = {"Login", "ID"};
      m_identifierReduction = std::make_unique<Common::Metrics::Reduction::IdentifierReduction>();
      m_identifierReduction->setReductionProperties(reductionProperties);
      m_identifierReduction->setMultiProperties(multi);
      m_workload.SetResourceNameProperties({"Login"});
      break;
    case ReductionType::Command:
      multi.emplace_back("Login", MULTI_IDENTIFIER);
      multi.emplace_back("ID", MULTI_IDENTIFIER);
      other = {"Command"};
      reductionProperties = {"Command"};
      m_identifierReduction = std::make_unique<Common::Metrics::Reduction::IdentifierReduction>();
      m_identifierReduction->setReductionProperties(reductionProperties);
      m_identifierReduction->setMultiProperties(multi);
      m_workload.SetResourceNameProperties({"Command"});
      break;
    case ReductionType::Process_Group:
      multi.emplace_back("Login", MULTI_IDENTIFIER);
      multi.emplace_back("ID", MULTI_IDENTIFIER);
      other = {"Command"};
      m_treeReduction = std::make_unique<Common::Metrics::Reduction::TreeReduction>();
      m_treeReduction->setBaseProperty("PID");
      m_treeReduction->setParentProperty("PPID");
      // The tree walk up the PPID chain stops at PIDs 0 and 1.
      m_treeReduction->setStopValues({"0", "1"});
      m_workload.SetResourceNameProperties({"Command", "PID"});
      break;
    case ReductionType::Advanced:
      multi.emplace_back("Command", MULTI_IDENTIFIER);
      multi.emplace_back("Login", MULTI_IDENTIFIER);
      multi.emplace_back("ID", MULTI_IDENTIFIER);
      m_namedReduction = std::make_unique<Common::Metrics::Reduction::NamedReduction>();
      m_namedReduction->setMultiProperties(multi);
      m_namedReduction->SetNamedReductions(m_settings.GetNamedWorkloadConfiguration());
      try {
        // Parsing may throw on a bad named-workload configuration.
        m_namedReduction->PreParseNamedReductions();
        m_namedReduction->SetCollectRawRecordWorkloadNames(true);
      } catch (const std::runtime_error& e) {
        Log::Get()(Common::Logging::error) << "Advanced workload configuration failed: " << e.what();
        // Falling back to None makes PostProcess skip workloads and AddWorkloadNames entirely for
        // the life of the group.
        m_settings.SetWorkloadType(ReductionType::None);
      }
      m_workload.SetResourceNameProperties({"Workload"});
      break;
    // None and unknown types create no reduction object and produce no workload records.
    case ReductionType::None:
    default:
      multi.emplace_back("Login", MULTI_IDENTIFIER);
      multi.emplace_back("ID", MULTI_IDENTIFIER);
      other = {"Command"};
      break;
  }

  // Always created, but PostProcess only calls it when reduction by CPU or by RSS is switched on.
  m_processDataReduction = std::make_unique<Common::Metrics::Reduction::ProcessDataReduction>();
  m_processDataReduction->SetReduceProcessDataByCpu(m_settings.GetReduceProcessDataByCpu());
  m_processDataReduction->SetReduceProcessDataByCpuValue(m_settings.GetReduceProcessDataByCpuValue());
  m_processDataReduction->SetReduceProcessDataByRss(m_settings.GetReduceProcessDataByRss());
  m_processDataReduction->SetReduceProcessDataByRssValue(m_settings.GetReduceProcessDataByRssValue());

  // TopN is configured only when a sort method is set; PostProcess applies it under the same
  // condition.
  if (m_settings.GetSortMethod() != SortType::None) {
    m_topN.SetOtherRecordState(true);
    m_topN.SetTopNValue(static_cast<std::size_t>(m_settings.GetMaxResults()));
    m_topN.SetOtherProperties(other);
    m_topN.SetMultiProperties(multi);
  }
}

ProcessDataGroup::~ProcessDataGroup() = default;

// With a live cache the cached name is returned; otherwise one restart is tried and this call gets
// the unavailable name even if the restart works. A runtime_error from the restart is logged, not
// passed on.
std::string ProcessDataGroup::getProcessOwnerName(const std::string& loginId) {
  if (m_cacheManager->IsAlive()) {
    return m_cacheManager->getUserName(loginId);
  }
  Log::Get()(Common::Logging::warning) << "User name cache is not alive. Going to start it";
  try {
    m_cacheManager->Start();
  } catch (const std::runtime_error& e) {
    Log::Get()(Common::Logging::error) << "User name cache starting failed. Error: " << e.what();
  }
  return System::LoginCache::UNAVAILABLE_USERNAME;
}

// The first call, or the first after an error cleared the baseline, only stores the baseline and
// zeroes the results. Later calls difference each column, bounded by the ticks one cycle can add.
// E.g. differences user 100, nice 0, system 50, idle 800, iowait 50 give delta 1000, busy 150,
// user 100 and system 50.
void ProcessDataGroup::CalculateServerCPUInfo(const std::string& path) {
  try {
    System::Proc::ProcStatReader reader(path);
    reader.ReadFile();
    const std::vector<std::uint64_t>& values = reader.GetValues("cpu");
    if (values.size() < CPU_MIN_VALUES) {
      throw std::runtime_error("Unexpected number of values in the cpu line of " + path);
    }
    if (m_prevCPUDelta.empty()) {
      m_prevCPUDelta = values;
      m_CPUDelta = m_CPUBusy = m_CPUUser = m_CPUSystem = 0;
      return;
    }
    // A changed column count is an error; the catch below clears the baseline so the next cycle
    // re-primes.
    if (values.size() != m_prevCPUDelta.size()) {
      throw std::runtime_error("ComputeDiff cannot operate on containers of different sizes.");
    }
    // The aggregate line sums every processor, so a column can move by the
    // processor count times what one processor's can.
    const std::uint64_t maxTicks =
        MaxTicksPerCycle(m_actualInterval, m_collectionInterval, m_procTimeConverter.getConversionFactor()) *
        reader.GetCPUCount();
    // One difference per column; their sum is the total ticks elapsed on all processors.
    std::vector<std::uint64_t> differences(values.size());
    std::uint64_t delta = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      differences[i] = CounterAdvance(m_prevCPUDelta[i], values[i], maxTicks);
      delta += differences[i];
    }
    m_CPUDelta = delta;
    // Cannot drop below zero: delta is a sum that includes both the idle and iowait differences.
    m_CPUBusy = m_CPUDelta - differences[CPU_IOWAIT] - differences[CPU_IDLE];
    m_CPUUser = differences[CPU_USER];
    // System time here is every busy column other than user; busy includes the user difference, so
    // this cannot underflow either.
    m_CPUSystem = m_CPUBusy - m_CPUUser;
    m_prevCPUDelta = values;
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Unable to determine the CPUDelta. Reason: " << e.what();
    m_CPUDelta = m_CPUBusy = m_CPUUser = m_CPUSystem = 0;
    m_prevCPUDelta.clear();
  }
}

// Returns flags telling which totals were read this cycle. The three totals are read in order and
// each flag is set only after its value, so a GetValue that throws on a later key keeps the
// earlier totals valid and marked as read.
ProcessDataGroup::IOTotalsRead ProcessDataGroup::ReadProcessIO(const std::string& procRoot, std::uint64_t pid,
                                                               const System::Proc::FileReadResult& io,
                                                               RawData& entry) const {
  // Only Parse and GetValue are used; the file content comes from the table's read.
  System::Proc::ProcPidIO reader(procRoot, static_cast<std::uint32_t>(pid));
  IOTotalsRead read;
  // The process reader read the io file beside the process's other files:
  // one open answers both whether it exists and what it holds, and a second
  // walk over the whole table would find every directory cold in the caches.
  const System::Proc::FileReadResult& file = io;
  // A missing file means the process or its directory is gone, and every flag stays false; any
  // other status still goes through Parse.
  if (file.status == System::Proc::FileReadStatus::CANNOT_OPEN && (file.error == ENOENT || file.error == ENOTDIR)) {
    Log::Get()(Common::Logging::debug) << procRoot << "/" << entry.ProcessID << "/io does not exist.";
  } else {
    reader.Parse(file.content);
    try {
      const std::uint64_t syscr = reader.GetValue("syscr");
      const std::uint64_t syscw = reader.GetValue("syscw");
      entry.PhysicalIOCountTotal = syscr + syscw;
      read.count = true;
      entry.DiskDataReadTotal = reader.GetValue("read_bytes");
      read.readBytes = true;
      entry.DiskDataWriteTotal = reader.GetValue("write_bytes");
      read.writeBytes = true;
    } catch (const std::runtime_error& e) {
      Log::Get()(Common::Logging::debug) << "Could not gather IO data.Reason: " << e.what();
    }
  }
  return read;
}

// With no previous reading the interval value is the whole total. When a total was not read, e.g.
// a previous total of 500, the total stays 500 and the interval value is 0.
void ProcessDataGroup::AdvanceProcessIO(const IOTotalsRead& read, const RawData* previous, RawData& entry) {
  // A total not read this cycle keeps the previous one and the interval
  // counts nothing: differencing it against 0 would report a wrapped counter
  // for every process that ends during the cycle.
  auto advance = [&](bool wasRead, std::uint64_t& total, std::uint64_t& value, std::uint64_t previousTotal) {
    if (previous == nullptr) {
      value = total;
    } else if (!wasRead) {
      total = previousTotal;
      value = 0;
    } else {
      value = total - previousTotal;  // never below: CountersWentDown said so
    }
  };
  advance(read.count, entry.PhysicalIOCountTotal, entry.PhysicalIOCount, previous ? previous->PhysicalIOCountTotal : 0);
  advance(read.readBytes, entry.DiskDataReadTotal, entry.DiskDataRead, previous ? previous->DiskDataReadTotal : 0);
  advance(read.writeBytes, entry.DiskDataWriteTotal, entry.DiskDataWrite, previous ? previous->DiskDataWriteTotal : 0);
}

// CPU totals are always compared, IO totals only when read this cycle. A true result makes the
// caller treat the entry as new, which keeps every later subtraction from wrapping.
bool ProcessDataGroup::CountersWentDown(const RawData& entry, const RawData& previous, const IOTotalsRead& read) {
  return entry.KernelTimeTotal < previous.KernelTimeTotal || entry.UserTimeTotal < previous.UserTimeTotal ||
         (read.count && entry.PhysicalIOCountTotal < previous.PhysicalIOCountTotal) ||
         (read.readBytes && entry.DiskDataReadTotal < previous.DiskDataReadTotal) ||
         (read.writeBytes && entry.DiskDataWriteTotal < previous.DiskDataWriteTotal);
}

// The first call records a zero interval, and m_lastRead is the time used for the completed
// record's Start_Time.
void ProcessDataGroup::GatherStatistics() {
  const ptime now = Common::Utils::Clock::UtcNow();
  m_actualInterval = m_lastRead.is_not_a_date_time() ? time_duration(0, 0, 0) : now - m_lastRead;
  m_lastRead = now;

  // Read once: every call logs the prefix.
  const std::string prefix = System::getFSPrefix();
  // Runs after m_actualInterval is set, because the tick bound of each cycle is derived from it.
  CalculateServerCPUInfo(prefix + "/proc/stat");

  // Asked before the table is read, so that the io files are read with it.
  const bool ioPermitted = System::Proc::ProcPidIO::HasPermission();
  System::Proc::ProcPidStat table;
  table.LoadAllStats(prefix, ioPermitted);

  // The container source is optional; without it every record goes without a CID.
  const PidToContainerMap containers = m_host.containerMap ? m_host.containerMap() : PidToContainerMap();
  if (containers.empty()) {
    Log::Get()(Common::Logging::debug)
        << "The process ID/container ID map is empty.  Process data will not include container IDs.";
  }

  // The moved-from vector is left in an unspecified state, so it is cleared explicitly before
  // reuse.
  const std::vector<RawData> previousReading = std::move(m_lastReading);
  m_lastReading.clear();
  m_lastReading.reserve(table.GetProcesses().size());
  const ReadingIndex previousIndex(previousReading);

  if (!ioPermitted) {
    Log::Get()(Common::Logging::debug) << "Collector not running as root. Process IO data will not be collected.";
  }

  const std::string procRoot = prefix + "/proc";
  const double tickRate = m_procTimeConverter.getConversionFactor();
  // A zero or negative configured interval gives 0, which caps every Elapsed value at 0.
  const long intervalSecondsSigned = m_collectionInterval.total_seconds();
  const std::uint64_t intervalSeconds =
      intervalSecondsSigned > 0 ? static_cast<std::uint64_t>(intervalSecondsSigned) : 0;
  // Each user id is asked once per cycle; a live cache's answer serves the
  // id's other processes.
  std::unordered_map<std::string, std::string> logins;

  const std::vector<System::Proc::ProcPidStats>& processes = table.GetProcesses();
  // An index loop, because the table's io files run parallel to its processes.
  for (std::size_t index = 0; index < processes.size(); ++index) {
    const System::Proc::ProcPidStats& process = processes[index];
    RawData entry;
    entry.ProcessID = std::to_string(process.tid);
    entry.ParentProcessID = std::to_string(process.ppid);
    // An unknown system start time gives an unknown begin time, which leaves the elapsed total at
    // 0 and prints boost's text as Start_Time.
    if (m_systemStartTime.is_special()) {
      entry.BeginTime = m_systemStartTime;
    } else {
      // Start ticks over the conversion factor give whole seconds since boot, e.g. 12345 ticks at
      // a factor of 100 give 123 seconds.
      const auto startSeconds = static_cast<std::int64_t>(static_cast<double>(process.startTime) / tickRate);
      entry.BeginTime = m_systemStartTime + boost::posix_time::seconds(static_cast<long>(startSeconds));
    }
    entry.StartTicks = process.startTime;
    entry.Command = process.command;

    const ptime current = Common::Utils::Clock::UtcNow();
    // A start after now (the clock stepped back) counts as no age at all.
    if (!entry.BeginTime.is_special() && !current.is_special() && current > entry.BeginTime) {
      entry.ElapsedTimeTotal = static_cast<std::uint64_t>((current - entry.BeginTime).total_seconds());
    }
    // E.g. with a 60 second interval a process 500 seconds old reports 60 and one 20 seconds old
    // reports 20.
    entry.ElapsedTime = std::min(entry.ElapsedTimeTotal, intervalSeconds);

    entry.GroupID = std::to_string(process.egid);
    entry.LoginID = std::to_string(process.euid);
    const auto known = logins.find(entry.LoginID);
    if (known != logins.end()) {
      entry.Login = known->second;
    } else {
      // A name is remembered for the cycle only when the cache was alive before the call, so an
      // unavailable answer after a restart is not reused for the id's other processes.
      const bool alive = m_cacheManager->IsAlive();
      entry.Login = getProcessOwnerName(entry.LoginID);
      if (alive) {
        logins.emplace(entry.LoginID, entry.Login);
      }
    }

    // vm_rss and vm_size are scaled by 1024, while share is scaled by the page size, which is 0
    // when sysconf failed.
    entry.RSS = process.vm_rss * 1024;
    entry.AverageMemory = process.vm_size * 1024;
    entry.SharedMemory = process.share * m_pageSizeBytes;
    entry.Threads = process.nlwp;
    entry.UserTimeTotal = process.utime;
    entry.KernelTimeTotal = process.stime;

    IOTotalsRead ioRead;
    // Without permission the flags stay false, and the IO fields keep their defaults because
    // AdvanceProcessIO is skipped too.
    if (ioPermitted) {
      ioRead = ReadProcessIO(procRoot, process.tid, table.GetIOFiles()[index], entry);
    }

    // Pairing on the start ticks as well keeps a reused PID from being differenced against a
    // different process.
    const RawData* previous = previousIndex.Find(entry.ProcessID, entry.StartTicks);
    if (previous != nullptr && CountersWentDown(entry, *previous, ioRead)) {
      Log::Get()(Common::Logging::debug) << "Counters of process " << entry.Command << "(" << entry.ProcessID
                                         << ") went down: counted as a new process";
      // Dropping the pairing makes the interval values equal the totals and forces the full
      // command line to be read again.
      previous = nullptr;
    }
    // A new process reports its whole lifetime CPU, since none of it was counted in an earlier
    // cycle.
    if (previous == nullptr) {
      entry.KernelTime = entry.KernelTimeTotal;
      entry.UserTime = entry.UserTimeTotal;
    } else {
      entry.KernelTime = entry.KernelTimeTotal - previous->KernelTimeTotal;
      entry.UserTime = entry.UserTimeTotal - previous->UserTimeTotal;
    }
    // A process seen between fork and exec showed its parent's command line;
    // the exec renamed it, so a new name means a new command line.
    if (previous != nullptr && previous->Command == entry.Command) {
      entry.FullCommand = previous->FullCommand;
    } else if (m_settings.GetCollectFullCommand()) {
      entry.FullCommand =
          Common::Utils::QuoteOutsideText(table.GetFullCommand(entry.ProcessID, prefix), FULL_COMMAND_MAX_BYTES);
    }

    if (ioPermitted) {
      AdvanceProcessIO(ioRead, previous, entry);
    }
    m_lastReading.push_back(std::move(entry));
  }

  // Records are rebuilt each cycle; with no previous reading, as in the first cycle, nothing is
  // emitted and this cycle only primes the next.
  m_metrics.clear();
  m_processData.clear();
  if (previousReading.empty()) {
    return;
  }

  // The extra slot is for the completed-CPU record.
  m_processData.reserve(m_lastReading.size() + 1);
  std::uint64_t kernelTicks = 0;
  std::uint64_t userTicks = 0;
  // Only the first record carries the real new-data flag; every later one gets "false".
  bool first = true;
  for (const RawData& entry : m_lastReading) {
    m_processData.push_back(ProcessRecord(entry, containers, ioPermitted, first));
    first = false;
    kernelTicks += entry.KernelTime;
    userTicks += entry.UserTime;
  }
  // The process ticks are summed from the interval values, so new processes count their whole
  // lifetime here.
  AddCompletedCPU(kernelTicks, userTicks);

  MetricList metrics;
  // Counts every process read this cycle, before any reduction or ranking.
  metrics.push_back(U64("Process_Count", m_lastReading.size()));
  PropertyList properties;
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(CollectionData(RECORD_NAME, m_actualInterval, 0.0),
                         std::make_pair(std::move(metrics), std::move(properties)));
}

// The sort value follows the configured method. CID appears only for PIDs in the container map,
// the IO metrics only when io files could be read, and the count metric is 1 for every record.
MetricMessage ProcessDataGroup::ProcessRecord(const RawData& entry, const PidToContainerMap& containers,
                                              bool ioPermitted, bool first) const {
  double sortValue = 0.0;
  switch (m_settings.GetSortMethod()) {
    case SortType::TotalCPUTime:
      sortValue = static_cast<double>(entry.UserTime + entry.KernelTime);
      break;
    case SortType::TotalMemoryUsed:
      sortValue = static_cast<double>(entry.RSS);
      break;
    default:
      break;
  }

  PropertyList properties;
  // Room for the properties post-processing appends ("Workload",
  // "Service"), so that annotating a record does not move it.
  properties.reserve(13);
  properties.emplace_back("Start_Time", FormatPTime(entry.BeginTime));
  properties.emplace_back("Command", entry.Command);
  if (m_settings.GetCollectFullCommand()) {
    properties.emplace_back("Full_Command", entry.FullCommand);
  }
  properties.emplace_back("GID", entry.GroupID);
  properties.emplace_back("ID", entry.LoginID);
  properties.emplace_back("Login", entry.Login);
  properties.emplace_back("PID", entry.ProcessID);
  properties.emplace_back("PPID", entry.ParentProcessID);
  if (!containers.empty()) {
    const auto container = containers.find(entry.ProcessID);
    if (container != containers.end()) {
      properties.emplace_back("CID", container->second);
    }
  }
  properties.emplace_back("new_data", first ? IsNewData() : std::string("false"));

  MetricList metrics;
  metrics.reserve(18);  // and "Delta", appended by post-processing
  metrics.push_back(U64("Memory", entry.AverageMemory));
  metrics.push_back(U64("Elapsed", entry.ElapsedTime));
  metrics.push_back(U64("Elapsed_Total", entry.ElapsedTimeTotal));
  metrics.push_back(U64("RSS", entry.RSS));
  metrics.push_back(U64("Shared_Memory", entry.SharedMemory));
  metrics.push_back(U64("Threads", entry.Threads));
  // CPU values are kept in ticks and converted to milliseconds only here.
  metrics.push_back(Double("User", m_procTimeConverter.convertToMilliseconds(entry.UserTime)));
  metrics.push_back(Double("User_Total", m_procTimeConverter.convertToMilliseconds(entry.UserTimeTotal)));
  metrics.push_back(Double("System", m_procTimeConverter.convertToMilliseconds(entry.KernelTime)));
  metrics.push_back(Double("System_Total", m_procTimeConverter.convertToMilliseconds(entry.KernelTimeTotal)));
  if (ioPermitted) {
    metrics.push_back(U64("PIO", entry.PhysicalIOCount));
    metrics.push_back(U64("PIO_Total", entry.PhysicalIOCountTotal));
    metrics.push_back(U64("Reads", entry.DiskDataRead));
    metrics.push_back(U64("Reads_Total", entry.DiskDataReadTotal));
    metrics.push_back(U64("Writes", entry.DiskDataWrite));
    metrics.push_back(U64("Writes_Total", entry.DiskDataWriteTotal));
  }
  metrics.push_back(U64(Common::Metrics::COUNT_METRIC_NAME, 1));

  return {CollectionData(RECORD_NAME, m_actualInterval, sortValue), {std::move(metrics), std::move(properties)}};
}

// System busy time over the interval that the listed processes do not account for is reported as a
// completed record. E.g. busy 1000 with process kernel 200 and user 500 leaves busy 300; a
// system-wide system 300 and user 700 give system 100 and user 200, which already sum to 300.
void ProcessDataGroup::AddCompletedCPU(const std::uint64_t& kernelTicks, const std::uint64_t& userTicks) {
  const std::uint64_t processTicks = kernelTicks + userTicks;
  // No record when the processes cover all busy time, as in a cycle whose CPU baseline was only
  // just primed.
  if (processTicks >= m_CPUBusy) {
    return;
  }
  const std::uint64_t busy = m_CPUBusy - processTicks;
  std::uint64_t system = kernelTicks < m_CPUSystem ? m_CPUSystem - kernelTicks : 0;
  std::uint64_t user = userTicks < m_CPUUser ? m_CPUUser - userTicks : 0;
  // The split is forced to sum to busy: a shortfall goes to user, an excess hands all of busy to
  // the larger side. E.g. system 250, user 100, busy 300 become system 300, user 0.
  if (system + user < busy) {
    user = busy - system;
  } else if (system + user > busy) {
    if (system > user) {
      system = busy;
      user = 0;
    } else {
      user = busy;
      system = 0;
    }
  }

  const double sortValue = m_settings.GetSortMethod() == SortType::TotalCPUTime ? static_cast<double>(busy) : 0.0;
  PropertyList properties;
  // Start_Time marks the beginning of the configured interval, not the time any process started.
  properties.emplace_back("Start_Time", FormatPTime(m_lastRead - m_collectionInterval));
  properties.emplace_back("Command", Common::Metrics::COMPLETED_IDENTIFIER);
  if (m_settings.GetCollectFullCommand()) {
    properties.emplace_back("Full_Command", Common::Metrics::COMPLETED_IDENTIFIER);
  }
  properties.emplace_back("GID", MULTI_IDENTIFIER);
  properties.emplace_back("ID", MULTI_IDENTIFIER);
  properties.emplace_back("Login", Common::Metrics::COMPLETED_IDENTIFIER);
  properties.emplace_back("PID", Common::Metrics::COMPLETED_PID_IDENTIFIER);
  properties.emplace_back("PPID", MULTI_IDENTIFIER);
  properties.emplace_back("new_data", "false");
  MetricList metrics;
  metrics.push_back(Double("User", m_procTimeConverter.convertToMilliseconds(user)));
  metrics.push_back(Double("System", m_procTimeConverter.convertToMilliseconds(system)));
  metrics.push_back(U64(Common::Metrics::COUNT_METRIC_NAME, 1));
  m_processData.emplace_back(CollectionData(RECORD_NAME, m_actualInterval, sortValue),
                             std::make_pair(std::move(metrics), std::move(properties)));
}

// Workloads are built from a copy of every process record before the per-process reduction and
// TopN drop any of them. Workload names are added after ranking, so only kept records are looked
// up, and Delta is added last. Everything is appended after the Process_Count record in m_metrics.
void ProcessDataGroup::PostProcess() {
  const ReductionType workloadType = m_settings.GetWorkloadType();
  const bool ranked = m_settings.GetSortMethod() != SortType::None;

  if (workloadType != ReductionType::None) {
    // A copy, so the workload reductions never change the per-process records.
    Common::Metrics::MetricMessageList workloads = m_processData;
    Common::Utils::PerfTimer timer(Common::Logging::debug);
    try {
      switch (workloadType) {
        case ReductionType::User:
        case ReductionType::Command:
          m_identifierReduction->Reduce(workloads);
          break;
        case ReductionType::Process_Group:
          m_treeReduction->Reduce(workloads);
          break;
        case ReductionType::Advanced:
          m_namedReduction->Reduce(workloads);
          break;
        default:
          Log::Get()(Common::Logging::debug) << "No reduction configured for Process_Data";
          break;
      }
    } catch (const std::runtime_error& e) {
      // The pass goes on with the copy as the reduction left it.
      Log::Get()(Common::Logging::error) << "Failed to reduce process data. Reason: " << e.what();
    }
    timer.snapshot("Reduction total time");

    // Named workloads are never ranked.
    if (ranked && workloadType != ReductionType::Advanced) {
      m_topN.Apply(workloads);
      timer.snapshot("TopN total time");
    }

    // Types outside User to Advanced, in enum order, get no workload records.
    if (workloadType >= ReductionType::User && workloadType <= ReductionType::Advanced) {
      try {
        Common::Metrics::MetricMessageList messages = m_workload.Convert(workloads);
        Log::Get()(Common::Logging::debug) << "Workload count: " << messages.size();
        if (!messages.empty()) {
          // Workload records get the same system-wide Delta as process records.
          AddCPUDelta(messages);
          m_metrics.reserve(m_metrics.size() + messages.size() + 1);
          for (auto& message : messages) {
            m_metrics.push_back(std::move(message));
          }
          // The workloads are followed by one record with the workload name and no metrics or
          // properties.
          m_metrics.emplace_back(CollectionData(m_workload.GetName(), m_actualInterval, 0.0),
                                 std::make_pair(MetricList(), PropertyList()));
        }
      } catch (const std::runtime_error& e) {
        Log::Get()(Common::Logging::error) << "Failed to create workloads for process data. Reason: " << e.what();
      }
    } else {
      Log::Get()(Common::Logging::debug) << "No workload configured for Process_Data";
    }
    timer.snapshot("Workload total time");
  }

  Common::Utils::PerfTimer timer(Common::Logging::debug);
  // Drops process records by the CPU or RSS settings before ranking.
  if (m_settings.GetReduceProcessDataByCpu() || m_settings.GetReduceProcessDataByRss()) {
    m_processDataReduction->Reduce(m_processData);
    timer.snapshot("ProcessDataReduction total time");
  }
  if (ranked) {
    m_topN.Apply(m_processData);
    timer.snapshot("TopN total time");
  }
  // Relies on the named reduction having collected names for raw records during the workload pass.
  if (workloadType == ReductionType::Advanced) {
    AddWorkloadNames();
  }
  Log::Get()(Common::Logging::debug) << "Process_Data count: " << m_processData.size();
  AddServiceNames(m_processData);
  timer.snapshot("Service name processing time");
  AddCPUDelta(m_processData);
  // Process records follow the Process_Count record and any workload records.
  m_metrics.insert(m_metrics.end(), m_processData.begin(), m_processData.end());
}

// Every record gets the same system-wide tick delta in milliseconds, 0 when the CPU read failed or
// was only priming.
void ProcessDataGroup::AddCPUDelta(Common::Metrics::MetricMessageList& records) const {
  const double delta = m_procTimeConverter.convertToMilliseconds(m_CPUDelta);
  for (auto& record : records) {
    record.second.first.push_back(Double("Delta", delta));
  }
}

// Records without a PID property are skipped.
void ProcessDataGroup::AddWorkloadNames() {
  for (auto& record : m_processData) {
    PropertyList& properties = record.second.second;
    const auto pid = std::find_if(properties.begin(), properties.end(),
                                  [](const Common::Metrics::Property& property) { return property.m_name == "PID"; });
    if (pid == properties.end()) {
      continue;
    }
    // A copy, so the value does not depend on the iterator, which the emplace_back below may
    // invalidate.
    const std::string pidText = pid->m_value;
    std::string name = m_namedReduction->GetWorkloadNameForPID(pidText);
    Log::Get()(Common::Logging::debug) << "Found workload name " << name << " for process ID " << pidText;
    properties.emplace_back("Workload", std::move(name));
  }
}

// Systemd services are collected once per call; when collection fails no record gets a Service
// property, and a PID with no service gets none either.
void ProcessDataGroup::AddServiceNames(Common::Metrics::MetricMessageList& records) const {
  System::Utility::SystemdServices services(m_host.systemdRoot);
  Common::Utils::PerfTimer timer(Common::Logging::debug);
  if (!services.Collect()) {
    return;
  }
  timer.snapshot("Systemd service collection time");
  for (auto& record : records) {
    PropertyList& properties = record.second.second;
    const auto pid = std::find_if(properties.begin(), properties.end(),
                                  [](const Common::Metrics::Property& property) { return property.m_name == "PID"; });
    if (pid == properties.end()) {
      continue;
    }
    std::string service = services.getServiceForPid(pid->m_value);
    if (!service.empty()) {
      properties.emplace_back("Service", std::move(service));
    }
  }
}

}  // namespace System::Groups
