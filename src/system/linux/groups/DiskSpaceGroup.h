#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"
#include "system/linux/utility/FileSystemCapacity.h"

namespace System::Groups {

// The "Disk_Space" group: capacity, free and used bytes of every mounted file
// system whose type begins with one of the whitelisted prefixes (letter case
// ignored), one "Disk_Space_By_File_System" record each when resources are
// collected, and a "Disk_Space_Summary" record with the totals. Nothing is
// differenced, so the first cycle already sends.
class DiskSpaceGroup : public Common::Metrics::MetricGroup {
 public:
  DiskSpaceGroup(const std::string& fileName, boost::posix_time::time_duration interval, const std::string& groupName,
                 const std::string& streamTopic, bool collectResources);
  // Reads the file-system prefix followed by "/proc/1/mounts".
  DiskSpaceGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                 const std::string& streamTopic, bool collectResources);
  ~DiskSpaceGroup() override;

  // An empty name keeps every type; no name at all keeps none.
  void AddWhitelistName(const std::string& name);
  const std::vector<std::string>& GetWhiteList() const { return m_whitelist; }

  void GatherStatistics() override;
  bool DoCalculations() override;

  // Time since the previous call with the same key, zero the first time.
  boost::posix_time::time_duration ComputeActualInterval(const std::string& key);

  // How long the capacity query of one mount may take (tests shorten it).
  void SetCapacityQueryDeadline(std::chrono::milliseconds deadline) { m_capacityQueries.SetDeadline(deadline); }

 protected:
  std::vector<std::string> m_unreadableFileSystems;
  std::map<std::string, boost::posix_time::ptime> m_lastCollection;
  System::Utility::CapacityQueries m_capacityQueries;

 private:
  bool IsWhitelisted(const std::string& type) const;
  // Drops what is kept per mount directory for directories the table no
  // longer lists.
  void ForgetUnmounted(const std::string& prefix, const std::vector<std::string>& directories);

  std::string m_fileName;
  std::vector<std::string> m_whitelist;
};

// One entry of a mount table in the kernel's mounts format, read as
// getmntent reads it: lines split at blanks and tabs, the octal escapes of
// the first three fields decoded, blank lines and "#" comment lines skipped,
// missing fields empty. A line has no length limit: a mount directory may be
// as long as the kernel allows, escapes included.
struct MountTableEntry {
  std::string device;
  std::string directory;
  std::string type;
};
std::vector<MountTableEntry> ParseMountTable(const std::string& text);

}  // namespace System::Groups
