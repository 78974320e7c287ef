#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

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

// What the capacity query of a mount directory belongs to, taken from the
// mountinfo table of the same process: the mount on top at the directory.
// statvfs on a directory reaches only that mount, so every entry the mount
// table lists there (mounts stacked one over the other, as a mount script
// run again and again leaves them) asks the same thing and shares one query:
// one thread and one warning when it hangs, not one per entry. A file system
// mounted on top later, even the same way (same device text), gets a new
// mount ID from the kernel, and so a query of its own that is not held up by
// one that hangs below it or that it replaced.
class MountIdentities {
 public:
  // From the mountinfo text (the kernel's format; see ProcMountInfo).
  static MountIdentities FromText(const std::string& mountInfo);
  // From the file-system prefix followed by "/proc/1/mountinfo", beside the
  // prefix's "/proc/1/mounts". The groups read it just before that table; a
  // directory that is first mounted between the two reads has no mount on
  // top for that cycle (its entries are told apart by their device and
  // directory alone), and one whose mounts change between them is asked as
  // the earlier read left it.
  static MountIdentities OfProcessOne(const std::string& prefix);

  struct Mount {
    std::string device;  // decoded, as the mount table lists it
    std::uint64_t mountId = 0;
  };
  // The mount on top at the directory (decoded, as the mount table lists
  // it), whatever its device or type: the mounts there lie one on the other,
  // each on the one it names as its parent, and the top is the one that no
  // other lies on, wherever the table lists it (a mount moved there with
  // "mount --move" stays where it was listed). None when the mountinfo table
  // could not be read, does not list the directory, or lists mounts there
  // that form no one stack (two tops, a loop, an ID twice).
  std::optional<Mount> OnTop(const std::string& directory) const;

 private:
  std::map<std::string, Mount> m_onTop;
};

}  // namespace System::Groups
