// The "Disk_Inventory" group over a block device tree built with real links
// below a temporary prefix: which entries give records, the values read from
// the links and attributes, and that no command is run for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "support/BlockDeviceTree.h"
#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/DiskInventoryGroup.h"

using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using nlohmann::json;
using System::Groups::DiskInventoryGroup;
using TestSupport::BlockDeviceTree;
using TestSupport::ClockOverride;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

namespace {

namespace fs = std::filesystem;

// A time on the hour, so steps of one minute stay within the same hour.
const auto START = time_from_string("2024-03-05 10:00:00");

// Expected property values for one disk; an empty string stands for a value the group could not
// read.
struct Disk {
  std::string controller;
  std::string lun;
  std::string revision;
  std::string vendor;
  std::string model;
};

// The property order is part of the expected record, because the properties form an array and
// array order counts in json equality.
json Record(const std::string& name, const Disk& disk, std::int64_t intervalMs, const std::string& newData) {
  json properties = json::array();
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"Resource", name},
                                                                                   {"Controller", disk.controller},
                                                                                   {"LUN_ID", disk.lun},
                                                                                   {"Revision", disk.revision},
                                                                                   {"Vendor", disk.vendor},
                                                                                   {"Model", disk.model},
                                                                                   {"new_data", newData}}) {
    properties.push_back({{"property_name", key}, {"property_value", value}});
  }
  return {{"expected_interval", 60000},
          {"groupName", "Disk_Inventory"},
          {"interval", intervalMs},
          {"metrics", json::array()},
          {"properties", properties}};
}

// The expected records in the order the block directory lists its entries,
// which the group keeps.
json InDirectoryOrder(const fs::path& block, const std::map<std::string, Disk>& disks, std::int64_t intervalMs,
                      const std::string& newData) {
  json records = json::array();
  // directory_iterator gives no fixed order, so the expectation follows whatever order this tree
  // yields. Entries not in disks are left out, as the group leaves them out.
  for (const auto& entry : fs::directory_iterator(block)) {
    const auto found = disks.find(entry.path().filename().string());
    if (found != disks.end()) {
      records.push_back(Record(found->first, found->second, intervalMs, newData));
    }
  }
  return records;
}

// A host prefix holding a blank, and an "ls" first on the search path that
// leaves a mark when anything runs it.
struct Host {
  // Members are built in declaration order, with temp first. The prefix holds a blank, so any path
  // passed through a shell unquoted would split. The fake "bin" is put ahead of the old PATH,
  // which counts as empty when unset.
  Host()
      : prefix(temp.path() / "host root"),
        tree(prefix),
        mark(temp.path() / "ls-was-run"),
        path("PATH", (temp.path() / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")),
        env("XKT_FS_PREFIX", prefix.string()) {
    // Any run of "ls" by name creates the mark file.
    temp.Write("bin/ls", "#!/bin/sh\ntouch '" + mark.string() + "'\n");
    // owner_all makes the script executable, so the shell can run it.
    fs::permissions(temp.path() / "bin" / "ls", fs::perms::owner_all);
  }
  TempDir temp;
  fs::path prefix;
  BlockDeviceTree tree;
  fs::path mark;
  ScopedEnv path;
  ScopedEnv env;
};

void EndCycle(DiskInventoryGroup& group, const boost::posix_time::ptime& now) {
  // The next cycle's new_data flag follows whether the grid point of now starts a new hour.
  group.SetNewData(group.IsNewHour(group.GetGridPoint(now)));
}

json Cycle(DiskInventoryGroup& group) {
  group.GatherStatistics();
  // The group must report success on every cycle these tests run.
  EXPECT_TRUE(group.DoCalculations());
  json records = json::array();
  group.Serialize(records);
  return records;
}

}  // namespace

TEST(DiskInventoryGroup, ScsiDisksOnlyWithTheirControllerLunAndAttributes) {
  Host host;
  host.tree.AddStandardHost();
  ClockOverride clock(START);
  LogCapture log(Common::Logging::warning);
  // The factory's constructor, so the file-system prefix is honoured.
  DiskInventoryGroup group(seconds(60), "Disk_Inventory", "metrics", false);

  const std::map<std::string, Disk> disks = {
      {"sda", {"0000:00:04.0", "0", "2.5+", "ATA", "QEMU HARDDISK"}},
      {"sdb", {"0000:00:1f.2", "3", "1A01", "ATA", "WDC WD10EZEX-08W"}},
  };
  const fs::path block = host.tree.Sys() / "block";
  // The first cycle sends at once with interval 0, and every disk is new.
  EXPECT_EQ(Cycle(group), InDirectoryOrder(block, disks, 0, "true")) << "the first cycle already sends";
  // At START the hour is new, so the second cycle still sends "true".
  EndCycle(group, clock.Utc());

  // Within the hour, disks already reported are no longer new.
  clock.Advance(minutes(1));
  EXPECT_EQ(Cycle(group), InDirectoryOrder(block, disks, 60000, "true")) << "the first hour is recorded";
  EndCycle(group, clock.Utc());
  clock.Advance(minutes(1));
  // The grid point one minute later is in the same hour, so the disks are no longer new.
  EXPECT_EQ(Cycle(group), InDirectoryOrder(block, disks, 60000, "false"));
  // Nothing at warning or above, so every attribute of the standard disks was read.
  EXPECT_TRUE(log.AllTexts().empty());
  EXPECT_FALSE(fs::exists(host.mark)) << "no command was run";
}

TEST(DiskInventoryGroup, OddLinksAndNamesAreReadWithoutAShell) {
  Host host;
  host.tree.AddStandardHost();
  // A link target of three pieces, no controller in it.
  fs::create_directories(host.tree.Sys() / "devices" / "sdc");
  fs::create_directories(host.tree.Sys() / "devices" / "scsi" / "1:0:0:7");
  BlockDeviceTree::Write(host.tree.Sys() / "devices" / "scsi" / "1:0:0:7" / "type", "0\n");
  BlockDeviceTree::Write(host.tree.Sys() / "devices" / "scsi" / "1:0:0:7" / "vendor", "NVMe\n");
  fs::create_directory_symlink("../scsi/1:0:0:7", host.tree.Sys() / "devices" / "sdc" / "device");
  // This relative block link is what the group fails to parse and logs as is.
  fs::create_directory_symlink("../devices/sdc", host.tree.Sys() / "block" / "sdc");
  // An entry name that a shell would split into two commands.
  host.tree.AddScsi("sdd;ls", "pci0000:00/0000:00:05.0/host3/target3:0:0", "3:0:0:1", "0", "VMware  \r\n",
                    "Virtual disk\n", "1.0 \n");
  // A directory where a link should be, and a "device" directory below it.
  fs::create_directories(host.tree.Sys() / "block" / "vda" / "device");
  BlockDeviceTree::Write(host.tree.Sys() / "block" / "vda" / "device" / "type", "0\n");

  ClockOverride clock(START);
  LogCapture log(Common::Logging::warning);
  DiskInventoryGroup group(seconds(60), "Disk_Inventory", "metrics", false);
  const fs::path block = host.tree.Sys() / "block";
  const std::map<std::string, Disk> disks = {
      {"sda", {"0000:00:04.0", "0", "2.5+", "ATA", "QEMU HARDDISK"}},
      {"sdb", {"0000:00:1f.2", "3", "1A01", "ATA", "WDC WD10EZEX-08W"}},
      {"sdc", {"", "7", "", "NVMe", ""}},
      {"sdd;ls", {"0000:00:05.0", "1", "1.0", "VMware", "Virtual disk"}},
      {"vda", {"", "", "", "", ""}},
  };
  EXPECT_EQ(Cycle(group), InDirectoryOrder(block, disks, 0, "true"));

  std::vector<std::string> errors = log.Texts(Common::Logging::error);
  // Sorted, because the errors come in the block directory's own order.
  std::sort(errors.begin(), errors.end());
  const std::string vda = (block / "vda").string();
  EXPECT_EQ(errors, (std::vector<std::string>{"Unable to parse ../devices/sdc", "Unable to parse " + vda,
                                              "Unable to parse " + vda + "/device"}));
  EXPECT_FALSE(fs::exists(host.mark)) << "no command was run";
}

TEST(DiskInventoryGroup, MissingBlockDirectoryIsReportedEveryCycle) {
  Host host;
  // Without the block directory each cycle sends nothing and still succeeds.
  fs::remove(host.tree.Sys() / "block");
  LogCapture log(Common::Logging::error);
  DiskInventoryGroup group(seconds(60), "Disk_Inventory", "metrics", false);
  EXPECT_EQ(Cycle(group), json::array());
  EXPECT_EQ(Cycle(group), json::array());
  const std::string line = "Error opening " + (host.tree.Sys() / "block").string();
  // The error is logged on every cycle, not only the first.
  EXPECT_EQ(log.Texts(Common::Logging::error), (std::vector<std::string>{line, line}));
}
