#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"
#include "common/metrics/reduction/DiskIOReduction.h"

namespace System::Groups {

// Columns of a /proc/diskstats line. Kernels from 4.18 and 5.5 on append
// discard and flush columns, which are never read.
enum class IOIndicies : std::size_t {
  MajorDeviceNum = 0,
  MinorDeviceNum,
  DeviceName,
  CompletedReads,
  MergedReads,
  SectorsRead,
  MillisecondsReading,
  CompletedWrites,
  MergedWrites,
  SectorsWritten,
  MillisecondsWriting,
  NumberOfCurrentIO,
  MillisecondsSpentOnIO,
  WeightedIOMilliseconds
};

// Bytes per kilobyte; a sector is half a kilobyte, whatever the device's own
// block size.
inline constexpr unsigned KB_TO_BYTES = 1024;

// One reading: per device in file order, its eleven counters (columns 3 to
// 13), so counter k is column k + 3.
using DeviceValuesArray = std::vector<std::pair<std::string, std::vector<std::uint64_t>>>;

// The "Disk_IO" group: the block device counters of /proc/diskstats of every
// device whose name starts with a whitelisted prefix, as counts, bytes and
// milliseconds per interval. One "Disk_IO_By_Disk" record per device when
// resources are collected (partitions only when asked for), then one
// "Disk_IO_Summary" over the whole disks. The first cycle only stores its
// reading. Before the summary is added, a configured reduction folds the
// quiet devices' records.
class IOGroup : public Common::Metrics::MetricGroup {
 public:
  // A field count of 0 asks the running kernel how many fields its lines
  // have. A reduce-by name containing "None" in any letter case builds no
  // reduction; any other name (the empty one too) builds one, which does
  // nothing unless the name selects a type.
  IOGroup(const std::string& groupFile, std::size_t expectedFieldCount, boost::posix_time::time_duration interval,
          const std::string& groupName, const std::string& streamTopic, bool collectResources, bool collectPartitions,
          const std::pair<std::string, double>& reduceByPair);
  // Reads the file-system prefix followed by "/proc/diskstats".
  IOGroup(boost::posix_time::time_duration interval, const std::string& groupName, const std::string& streamTopic,
          bool collectResources, bool collectPartitions, const std::pair<std::string, double>& reduceByPair);
  ~IOGroup() override;

  // A device-name prefix, matched without regard to letter case; an empty
  // name is ignored.
  void AddNameToWhitelist(const std::string& name);

  void GatherStatistics() override;
  // The same for a diskstats text already in memory.
  void ParseText(const std::string& text);
  // False when there is nothing to send. Throws std::runtime_error for a
  // configured interval under one millisecond.
  bool DoCalculations() override;

  // Per-device differences of the two readings; empty (and both readings
  // dropped) when the devices do not line up by name.
  DeviceValuesArray ComputeDiffs();

  const std::vector<std::string>& GetWhiteList() const { return m_whitelist; }
  void SetGroupFile(const std::string& groupFile) { m_groupFile = groupFile; }
  bool GetCollectPartitions() const { return m_collectPartitions; }

 private:
  bool IsWhitelisted(const std::string& deviceName) const;

  std::string m_groupFile;
  std::vector<std::string> m_whitelist;
  boost::posix_time::ptime m_lastRead;
  boost::posix_time::time_duration m_actualInterval;
  DeviceValuesArray m_previousValues;
  DeviceValuesArray m_currentValues;
  std::size_t m_expectedProcDiskstatsFieldCount;
  bool m_collectPartitions;
  std::pair<std::string, double> m_reduceByPair;
  // None when the reduce-by name contains "None" in any letter case.
  std::unique_ptr<Common::Metrics::Reduction::DiskIOReduction> m_reduction;
};

}  // namespace System::Groups
