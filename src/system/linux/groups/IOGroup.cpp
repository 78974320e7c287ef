/*
 * Turns successive readings of /proc/diskstats into per-interval disk I/O records. ParseText keeps
 * each line whose device name starts with a whitelisted prefix and stores that device's counters,
 * in file order, as the current reading. The last non-empty reading moves into the previous slot.
 * DoCalculations pairs the two readings by position through ComputeDiffs, converts sectors to
 * bytes and emits the per-device records the resource flags allow, then an optional reduction
 * pass, then a summary over whole disks. At least two readings must succeed before anything is
 * sent.
 */
#include "system/linux/groups/IOGroup.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <stdexcept>

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/utility/string_ref.hpp>

#include "common/Container/SplitString.h"
#include "common/Math/Math.h"
#include "common/logging/Log.h"
#include "common/metrics/Diff.h"
#include "common/utils/Clock.h"
#include "common/utils/Utils.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcFile.h"
#include "system/linux/utility/Kernel.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

namespace {

// These are the column numbers of the first and last counter read (3 and 13) and of the device
// name (2).
constexpr std::size_t FIRST_COUNTER = static_cast<std::size_t>(IOIndicies::CompletedReads);
constexpr std::size_t LAST_COUNTER = static_cast<std::size_t>(IOIndicies::WeightedIOMilliseconds);
constexpr std::size_t DEVICE_NAME = static_cast<std::size_t>(IOIndicies::DeviceName);

// Position of a column in a device's counter list.
constexpr std::size_t Counter(IOIndicies column) {
  // Counter(IOIndicies::SectorsRead) is 5 - 3 = 2, the third entry of a device's counter list.
  return static_cast<std::size_t>(column) - FIRST_COUNTER;
}

// This gives 512 bytes per sector, so a difference of 8 sectors becomes 4096 bytes.
constexpr double BYTES_PER_SECTOR = 0.5 * KB_TO_BYTES;

std::size_t ExpectedFieldCount(std::size_t given) {
  // It is evaluated in the constructor's initializer list, so the kernel is asked at most once per
  // group.
  return given != 0 ? given : System::Utility::Kernel().expectedProcDiskstatsFieldCount();
}

}  // namespace

IOGroup::IOGroup(const std::string& groupFile, std::size_t expectedFieldCount, time_duration interval,
                 const std::string& groupName, const std::string& streamTopic, bool collectResources,
                 bool collectPartitions, const std::pair<std::string, double>& reduceByPair)
    : MetricGroup(interval, groupName, streamTopic, collectResources),
      m_groupFile(groupFile),
      m_actualInterval(0, 0, 0),
      m_expectedProcDiskstatsFieldCount(ExpectedFieldCount(expectedFieldCount)),
      m_collectPartitions(collectPartitions),
      m_reduceByPair(reduceByPair) {
  // ifind_first yields a non-empty range when "None" occurs anywhere in any case, e.g. "none".
  // Returning then leaves m_reduction null, which DoCalculations tests before reducing.
  if (!boost::algorithm::ifind_first(m_reduceByPair.first, "None").empty()) {
    return;
  }
  m_reduction = std::make_unique<Common::Metrics::Reduction::DiskIOReduction>();
  m_reduction->Configure(m_reduceByPair.first, m_reduceByPair.second);
}

IOGroup::IOGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                 bool collectResources, bool collectPartitions, const std::pair<std::string, double>& reduceByPair)
    : IOGroup(System::getFSPrefix() + "/proc/diskstats", 0, interval, groupName, streamTopic, collectResources,
              collectPartitions, reduceByPair) {}

IOGroup::~IOGroup() = default;

void IOGroup::AddNameToWhitelist(const std::string& name) {
  // An empty prefix would match every device name, since istarts_with holds for it.
  if (!name.empty()) {
    m_whitelist.push_back(name);
  }
}

bool IOGroup::IsWhitelisted(const std::string& deviceName) const {
  // The prefix test ignores case, so "SD" keeps "sda" and "sda1". With an empty whitelist nothing
  // matches and every line is dropped.
  return std::any_of(m_whitelist.begin(), m_whitelist.end(),
                     [&](const std::string& prefix) { return boost::algorithm::istarts_with(deviceName, prefix); });
}

void IOGroup::GatherStatistics() {
  ParseText(System::Proc::ReadProcFile(m_groupFile));
}

void IOGroup::ParseText(const std::string& text) {
  // The old reading is replaced only by a non-empty one, so a cycle that finds no devices keeps
  // the last good reading for comparison. clear() empties the moved-from vector before new lines
  // go in.
  if (!m_currentValues.empty()) {
    m_previousValues = std::move(m_currentValues);
    m_currentValues.clear();
  }
  const ptime now = Common::Utils::Clock::UtcNow();

  // /proc/diskstats: "   8       0 sda 4711 ..." — major, minor, name and the
  // counters, one device per line.
  std::vector<std::vector<boost::string_ref>> lines;
  Common::Container::SplitString(boost::string_ref(text), "\n", " \t", lines);
  auto& log = Log::Get();
  for (const auto& fields : lines) {
    if (fields.empty()) {
      continue;
    }
    // Both tests must pass. A count that differs from the expected one is rejected, e.g. 14 fields
    // where 18 are expected. So is any line too short to hold column 13, even when the expected
    // count was set that low.
    if (fields.size() != m_expectedProcDiskstatsFieldCount || fields.size() <= LAST_COUNTER) {
      log(Common::Logging::error) << "Unexpected number of fields in " << m_groupFile;
      continue;
    }
    std::string name(fields[DEVICE_NAME]);
    if (!IsWhitelisted(name)) {
      continue;
    }
    log(Common::Logging::debug) << "Device/Partition " << name << " is on whitelist";
    std::vector<std::uint64_t> counters;
    counters.reserve(LAST_COUNTER - FIRST_COUNTER + 1);
    // One counter that fails to convert drops the whole device from this reading, not just that
    // value.
    try {
      for (std::size_t column = FIRST_COUNTER; column <= LAST_COUNTER; ++column) {
        counters.push_back(Common::Math::StringToUint64(std::string(fields[column])));
      }
    } catch (const std::exception& e) {
      log(Common::Logging::error) << e.what();
      continue;
    }
    // File order is kept because ComputeDiffs pairs the two readings by position.
    m_currentValues.emplace_back(std::move(name), std::move(counters));
  }

  if (m_currentValues.empty()) {
    log(Common::Logging::error) << "No disks matched whitelist for IOGroup";
  } else {
    // Only a reading that holds devices moves the read time: the previous
    // reading stays the older one after an empty cycle, and the interval has
    // to span the same time as the differences against it.
    m_actualInterval = m_lastRead.is_not_a_date_time() ? time_duration(0, 0, 0) : now - m_lastRead;
    m_lastRead = now;
  }
  log(Common::Logging::debug) << m_currentValues.size() << " IO Devices/Partitions processed.";
}

DeviceValuesArray IOGroup::ComputeDiffs() {
  DeviceValuesArray diffs;
  if (m_previousValues.empty() || m_currentValues.empty()) {
    return diffs;
  }
  const std::size_t count = std::min(m_previousValues.size(), m_currentValues.size());
  diffs.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& [previousName, previous] = m_previousValues[i];
    const auto& [currentName, current] = m_currentValues[i];
    // A name difference at any position discards both readings. Two more successful reads are then
    // needed: the next is only stored as current, and the one after moves it to previous.
    if (previousName != currentName) {
      Log::Get()(Common::Logging::error) << "IOGroup device mismatch. Recomputing stats for device changes.";
      m_previousValues.clear();
      m_currentValues.clear();
      diffs.clear();
      return diffs;
    }
    diffs.emplace_back(currentName, Common::Metrics::Diff::ComputeDiffRollover(previous, current));
  }
  return diffs;
}

bool IOGroup::DoCalculations() {
  // Emptied first so that a cycle that sends nothing holds no stale records
  // (the metric dump prints them whatever this returns).
  m_metrics.clear();
  auto& log = Log::Get();
  if (m_previousValues.empty() || m_currentValues.empty()) {
    return false;
  }
  // A changed device count is refused here rather than letting ComputeDiffs compare only the
  // shorter list. Output resumes once the count holds for two reads.
  if (m_previousValues.size() != m_currentValues.size()) {
    log(Common::Logging::error) << "IOGroup has new number of devices or partitions. Must read again before computing.";
    return false;
  }
  const DeviceValuesArray diffs = ComputeDiffs();
  if (diffs.empty()) {
    return false;
  }
  log(Common::Logging::debug) << diffs.size() << " device diffs computed.";

  // The interval is checked only once diffs exist, so the first cycle never throws.
  if (m_collectionInterval < boost::posix_time::milliseconds(1)) {
    throw std::runtime_error("Cannot have 0 duration intervals.");
  }

  double sumReads = 0;
  double sumWrites = 0;
  double sumBytesRead = 0;
  double sumBytesWritten = 0;
  for (const auto& [name, d] : diffs) {
    const double reads = static_cast<double>(d[Counter(IOIndicies::CompletedReads)]);
    const double writes = static_cast<double>(d[Counter(IOIndicies::CompletedWrites)]);
    const double bytesRead = static_cast<double>(d[Counter(IOIndicies::SectorsRead)]) * BYTES_PER_SECTOR;
    const double bytesWritten = static_cast<double>(d[Counter(IOIndicies::SectorsWritten)]) * BYTES_PER_SECTOR;
    const bool partition = Common::Utils::IsPartition(name);
    // The summary adds up whole disks only. It is filled before the record filter below, so it
    // covers every whitelisted disk even when no per-device records are sent.
    if (!partition) {
      sumReads += reads;
      sumWrites += writes;
      sumBytesRead += bytesRead;
      sumBytesWritten += bytesWritten;
    }
    // With collectResources true and collectPartitions false, a whole disk gets a record and a
    // partition does not; with collectResources false no device does.
    if (!m_collectResources || (partition && !m_collectPartitions)) {
      continue;
    }
    MetricList metrics;
    metrics.reserve(8);
    metrics.emplace_back("IO_Reads", reads);
    metrics.emplace_back("IO_Writes", writes);
    metrics.emplace_back("IO_Total", reads + writes);
    metrics.emplace_back("Data_Reads", bytesRead);
    metrics.emplace_back("Data_Writes", bytesWritten);
    metrics.emplace_back("Weighted", d[Counter(IOIndicies::WeightedIOMilliseconds)]);
    metrics.emplace_back("Service", d[Counter(IOIndicies::MillisecondsSpentOnIO)]);
    // Wait is read time plus write time, e.g. 30 ms + 12 ms = 42 ms.
    metrics.emplace_back("Wait", static_cast<double>(d[Counter(IOIndicies::MillisecondsReading)] +
                                                     d[Counter(IOIndicies::MillisecondsWriting)]));
    PropertyList properties;
    properties.reserve(2);
    properties.emplace_back("Resource", name);
    AddKnownResource(name);
    properties.emplace_back("new_data", IsNewData());
    m_metrics.emplace_back(CollectionData("Disk_IO_By_Disk", m_actualInterval, 0.0),
                           std::make_pair(std::move(metrics), std::move(properties)));
  }

  // The reduction sees only the per-device records; the summary is appended afterwards and is
  // never folded.
  if (m_reduction) {
    // Whole milliseconds, as the records' own interval is sent.
    m_reduction->SetActualInterval(static_cast<double>(m_actualInterval.total_milliseconds()) / 1000.0);
    const std::size_t before = m_metrics.size();
    m_reduction->Reduce(m_metrics);
    log(Common::Logging::debug) << "Disk_IO_By_Disk collected resource count: " << before
                                << " - resource count after reductions: " << m_metrics.size();
  }

  // The summary goes out whenever diffs exist, even when no per-device record was built.
  MetricList summary;
  summary.reserve(4);
  summary.emplace_back("IO_Reads", sumReads);
  summary.emplace_back("IO_Writes", sumWrites);
  summary.emplace_back("Data_Reads", sumBytesRead);
  summary.emplace_back("Data_Writes", sumBytesWritten);
  PropertyList properties;
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(CollectionData("Disk_IO_Summary", m_actualInterval, 0.0),
                         std::make_pair(std::move(summary), std::move(properties)));

  log(Common::Logging::debug) << "Stored " << m_metrics.size() << " IO messages to serialize.";
  return true;
}

}  // namespace System::Groups
