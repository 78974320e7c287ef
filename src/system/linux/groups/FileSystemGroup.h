#pragma once

#include <chrono>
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

}  // namespace System::Groups
