#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcModules.h"
#include "system/linux/proc/ProcMounts.h"

using System::Proc::KERNEL_MODULE_CPUFREQ;
using System::Proc::PROC_MODULES_DEFAULT_PATH;
using System::Proc::ProcModules;
using System::Proc::ProcMounts;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
using Names = std::vector<std::string>;
using Entries = std::vector<ProcMounts::Entry>;

namespace {

const std::string FIXTURES = std::string(DARNU_FIXTURES_DIR) + "/proc/";

Entries EntriesOf(const ProcMounts& mounts) {
  return Entries(mounts.begin(), mounts.end());
}

}  // namespace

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

TEST(ProcMounts, UnreadableFileGivesNoEntries) {
  TempDir dir;
  const ProcMounts missing(dir.str() + "/mounts");
  EXPECT_EQ(missing.begin(), missing.end());
  const ProcMounts directory(dir.str());
  EXPECT_EQ(directory.begin(), directory.end());
}
