#pragma once

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"

namespace System::Groups {

// The "Disk_Inventory" group: one property-only "Disk_Inventory" record per
// SCSI disk of /sys/block (device type 0) every cycle, naming the disk, its
// controller's PCI address, its logical unit number and the revision, vendor
// and model the kernel reports. Loop and RAM disks and other SCSI device
// types (CD drives, tapes) are left out. Keeps no reading between cycles, so
// it sends from its first cycle on.
class DiskInventoryGroup : public Common::Metrics::MetricGroup {
 public:
  // Lists the file-system prefix followed by "/sys/block". The
  // collect-resources flag has no effect in this group.
  DiskInventoryGroup(boost::posix_time::time_duration interval, const std::string& groupName,
                     const std::string& streamTopic, bool collectResources);
  DiskInventoryGroup(const std::string& path, boost::posix_time::time_duration interval, const std::string& groupName,
                     const std::string& streamTopic, bool collectResources);
  ~DiskInventoryGroup() override;

  void GatherStatistics() override;
  // Always true: every cycle's records are handed on.
  bool DoCalculations() override;

 private:
  boost::posix_time::ptime m_lastRead;
  std::string m_path;
};

}  // namespace System::Groups
