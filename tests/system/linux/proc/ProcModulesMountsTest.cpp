/*
 * Tests the reader of loaded kernel modules and the two readers of mount tables. Each reader is
 * built from a path or from text through FromText and is then only queried, so all parsing happens
 * at construction. The cases pin down how lines split: single spaces separate fields and tabs stay
 * inside them. They also show which lines are kept or dropped. An unreadable path, whether missing
 * or a directory, gives an empty result instead of an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcModules.h"
#include "system/linux/proc/ProcMountInfo.h"
#include "system/linux/proc/ProcMounts.h"

using System::Proc::KERNEL_MODULE_CPUFREQ;
using System::Proc::PROC_MODULES_DEFAULT_PATH;
using System::Proc::ProcModules;
using System::Proc::ProcMountInfo;
using System::Proc::ProcMounts;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
using Names = std::vector<std::string>;
using Entries = std::vector<ProcMounts::Entry>;

namespace {

const std::string FIXTURES = std::string(DARNU_FIXTURES_DIR) + "/proc/";

// Copies the mount reader's range into a vector so a whole table compares in one EXPECT_EQ,
// keeping iteration order.
Entries EntriesOf(const ProcMounts& mounts) {
  return Entries(mounts.begin(), mounts.end());
}

}  // namespace

// The expected list is sorted; hasModule matches exact, case-sensitive names from the name column
// only.
TEST(ProcModules, LoadedModulesSortedByName) {
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "x86-host");
  const ProcModules modules(System::getFSPrefix() + PROC_MODULES_DEFAULT_PATH);
  EXPECT_EQ(modules.moduleNames(), (Names{"acpi_cpufreq", "ext4", "jbd2", "mbcache", "nf_tables"}));
  EXPECT_TRUE(modules.hasModule(KERNEL_MODULE_CPUFREQ));
  EXPECT_TRUE(modules.hasModule("nf_tables"));
  EXPECT_FALSE(modules.hasModule("ACPI_CPUFREQ"));  // case-sensitive
  EXPECT_FALSE(modules.hasModule("ext"));           // whole names only
  EXPECT_FALSE(modules.hasModule("Live"));          // other columns are not names
}

// A missing file, a directory in its place and empty text all give no names and throw nothing.
TEST(ProcModules, NothingToReadMeansNothingLoaded) {
  TempDir dir;
  const ProcModules missing(dir.str() + "/modules");
  const ProcModules directory(dir.str());
  const ProcModules empty = ProcModules::FromText("");
  for (const ProcModules* modules : {&missing, &directory, &empty}) {
    EXPECT_TRUE(modules->moduleNames().empty());
    EXPECT_FALSE(modules->hasModule(KERNEL_MODULE_CPUFREQ));
  }
}

// Each entry holds device, mount point and type; the fixture's other lines are filtered out by the
// reader.
TEST(ProcMounts, OnlyDeviceBackedMountsInFileOrder) {
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "x86-host");
  const ProcMounts mounts(System::getFSPrefix() + "/proc/1/mounts");
  EXPECT_EQ(EntriesOf(mounts), (Entries{
                                   {"/dev/sda1", "/", "ext4"},
                                   {"/dev/sda15", "/boot/efi", "vfat"},
                                   // the kernel's escape for a blank is kept as written
                                   {"/dev/mapper/vg0-data", "/srv/my\\040data", "xfs"},
                               }));
}

// A line becomes an entry only if its first field starts at column zero and it has at least three
// fields. With a tab inside, "/mnt\text4" is one field, so "rw" becomes the type.
TEST(ProcMounts, LineShapes) {
  const struct {
    std::string text;
    Entries entries;
    const char* why;
  } cases[] = {
      {"/dev/sdb1 /mnt\n", {}, "two fields only"},
      {" /dev/sdb1 /mnt ext4 rw 0 0\n", {}, "leading blank: device is not at the start"},
      {"/dev/sdb1  /mnt  ext4\n\n", {{"/dev/sdb1", "/mnt", "ext4"}}, "blank runs and blank lines; no options needed"},
      {"/dev/sdb1 /mnt ext4 rw 0", {{"/dev/sdb1", "/mnt", "ext4"}}, "truncated last line still has three fields"},
      {"/dev/sdb1 /mnt\text4 rw 0 0\n", {{"/dev/sdb1", "/mnt\text4", "rw"}}, "tab is no separator"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EntriesOf(ProcMounts::FromText(c.text)), c.entries) << c.why;
  }
}

// Both unreadable paths give an empty range, begin equal to end.
TEST(ProcMounts, UnreadableFileGivesNoEntries) {
  TempDir dir;
  const ProcMounts missing(dir.str() + "/mounts");
  EXPECT_EQ(missing.begin(), missing.end());
  const ProcMounts directory(dir.str());
  EXPECT_EQ(directory.begin(), directory.end());
}

namespace {

using Infos = std::vector<ProcMountInfo::Entry>;

}  // namespace

// An entry stores mount ID, parent ID, device number, mount point, type and source. The root field
// after the device number and the options before the "-" are not kept.
TEST(ProcMountInfo, EveryMountWithItsIdentityInFileOrder) {
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "x86-host");
  const ProcMountInfo info(System::getFSPrefix() + "/proc/1/mountinfo");
  // IsRead reports that the file could be read.
  EXPECT_TRUE(info.IsRead());
  EXPECT_EQ(info.Entries(), (Infos{
                                {22, 29, "0:21", "/sys", "sysfs", "sysfs"},
                                {23, 29, "0:22", "/proc", "proc", "proc"},
                                {24, 29, "0:5", "/dev", "devtmpfs", "udev"},
                                {26, 29, "0:25", "/run", "tmpfs", "tmpfs"},
                                {29, 1, "8:1", "/", "ext4", "/dev/sda1"},
                                // two optional fields before the "-"
                                {31, 29, "8:15", "/boot/efi", "vfat", "/dev/sda15"},
                                // no optional field; the escape kept as written
                                {33, 29, "253:0", "/srv/my\\040data", "xfs", "/dev/mapper/vg0-data"},
                            }));
}

// Worked split: "40 29 0:50 / /mnt/share rw - fuse.sshfs srv:/x rw" gives IDs 40 and 29, device
// "0:50", mount point "/mnt/share", type "fuse.sshfs" and source "srv:/x". A line is dropped whole
// if an ID is not an unsigned 64-bit number, the "-" is missing or comes right after the mount
// point, or no source follows the type. Single-space splitting keeps an empty type or source as an
// empty string.
TEST(ProcMountInfo, LineShapes) {
  const struct {
    std::string text;
    Infos entries;
    const char* why;
  } cases[] = {
      {"40 29 0:50 / /mnt/share rw - fuse.sshfs srv:/x rw\n41 29 0:51 / /mnt/share rw - fuse.sshfs srv:/x rw\n",
       {{40, 29, "0:50", "/mnt/share", "fuse.sshfs", "srv:/x"}, {41, 29, "0:51", "/mnt/share", "fuse.sshfs", "srv:/x"}},
       "the same source and directory twice: two mounts, told apart by their IDs"},
      {"40 29 0:50 / /mnt rw - tmpfs", {}, "no source after the type: a cut line"},
      {"40 29 0:50 / /mnt rw - tmpfs tmpfs",
       {{40, 29, "0:50", "/mnt", "tmpfs", "tmpfs"}},
       "no options needed at the end"},
      {"40 29 0:50 / /mnt rw shared:1 tmpfs tmpfs rw\n", {}, "no \"-\": not this format"},
      {"40 29 0:50 / /mnt - tmpfs tmpfs rw\n", {}, "the options are missing: the \"-\" is too early"},
      {"4x 29 0:50 / /mnt rw - tmpfs tmpfs rw\n", {}, "a mount ID that is not a number"},
      {"-1 29 0:50 / /mnt rw - tmpfs tmpfs rw\n", {}, "a negative mount ID"},
      {"99999999999999999999 29 0:50 / /mnt rw - tmpfs tmpfs rw\n", {}, "a mount ID past 64 bits"},
      {"40 2x 0:50 / /mnt rw - tmpfs tmpfs rw\n", {}, "a parent ID that is not a number"},
      {"40  0:50 / /mnt rw - tmpfs tmpfs rw\n", {}, "an empty parent ID"},
      {"1 1 0:2 / / rw - rootfs rootfs rw\n",
       {{1, 1, "0:2", "/", "rootfs", "rootfs"}},
       "the root of the namespace is its own parent"},
      {"40 29 0:50 /  rw - tmpfs tmpfs rw\n", {}, "an empty mount point"},
      {"40 29 0:50 / /mnt rw -  tmpfs rw\n", {{40, 29, "0:50", "/mnt", "", "tmpfs"}}, "an empty type stays a field"},
      {"40 29 0:50 / /mnt rw - tmpfs  rw\n", {{40, 29, "0:50", "/mnt", "tmpfs", ""}}, "so does an empty source"},
      {"\n\n40 29 0:50 / /mnt rw - tmpfs tmpfs rw",
       {{40, 29, "0:50", "/mnt", "tmpfs", "tmpfs"}},
       "blank lines skipped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcMountInfo::FromText(c.text).Entries(), c.entries) << c.why;
  }
}

// Unlike a readable file, an unreadable path leaves IsRead false as well as no entries.
TEST(ProcMountInfo, UnreadableFileGivesNoEntries) {
  TempDir dir;
  const ProcMountInfo missing(dir.str() + "/mountinfo");
  const ProcMountInfo directory(dir.str());
  for (const ProcMountInfo* info : {&missing, &directory}) {
    EXPECT_FALSE(info->IsRead());
    EXPECT_TRUE(info->Entries().empty());
  }
}
