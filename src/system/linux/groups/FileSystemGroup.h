#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"
#include "system/linux/utility/FileSystemCapacity.h"

namespace System::Groups {

// The "File_System_Inventory" group: one "File_System_Inventory" record per
// mounted file system whose device is a path (block size, block count, file
// nodes, size), then one trailing record that holds only "new_data". It has
// no whitelist; a file system whose capacity cannot be queried is left out
// silently, one that does not answer within the deadline with one warning.
class FileSystemGroup : public Common::Metrics::MetricGroup {
 public:
  // The resource flag is not consulted: every file system gets its record.
  FileSystemGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                  const std::string& streamTopic, bool collectResources);
  ~FileSystemGroup() override;

  void GatherStatistics() override;
  bool DoCalculations() override;

  // How long the capacity query of one mount may take (tests shorten it).
  void SetCapacityQueryDeadline(std::chrono::milliseconds deadline) { m_capacityQueries.SetDeadline(deadline); }

 protected:
  System::Utility::CapacityQueries m_capacityQueries;

 private:
  boost::posix_time::ptime m_lastRead;
};

// A field of the kernel's mount table with its octal escapes ("\040" blank,
// "\011" tab, "\012" line feed, "\134" backslash) decoded, as getmntent
// decodes them; any other backslash stays as it is.
std::string DecodeMountField(const std::string& field);

// The kernel's identity (mount ID) of the mounts that a mount table lists,
// taken from the mountinfo table of the same process. The mounts format
// names a mount only by its device text and directory, which a file system
// mounted again the same way shares with the one it replaced; the mount ID
// tells them apart.
class MountIdentities {
 public:
  // From the mountinfo text (the kernel's format; see ProcMountInfo).
  static MountIdentities FromText(const std::string& mountInfo);
  // From the file-system prefix followed by "/proc/1/mountinfo", beside the
  // prefix's "/proc/1/mounts". The groups read it just before that table; a
  // mount that comes between the two reads has no identity for that cycle
  // (it is told apart by its device and directory alone), or the identity
  // of the one it replaced when it was mounted the same way.
  static MountIdentities OfProcessOne(const std::string& prefix);

  // The mount ID of the next mount with this device, directory and type
  // (decoded, as the table lists them): the n-th call with the same three
  // gives the n-th such mount in file order. None when the mountinfo table
  // could not be read or lists no more such mounts (one that was mounted
  // between the two reads).
  std::optional<std::uint64_t> Next(const std::string& device, const std::string& directory, const std::string& type);

  // By device, directory and type: the mount IDs in file order.
  using Ids = std::map<std::tuple<std::string, std::string, std::string>, std::deque<std::uint64_t>>;

 private:
  Ids m_ids;
};

}  // namespace System::Groups
