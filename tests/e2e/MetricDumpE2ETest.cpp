// The metric dump mode of the built binary over a host tree given by the
// file-system prefix: the file it writes, and how it ends when it fails.

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/AgentHarness.h"
#include "support/BlockDeviceTree.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// A host tree whose processor counters are the live ones, so that the second
// pass has differences to report.
void HostTree(const TempDir& temp, const std::string& osRelease) {
  // The harness always passes -c; an existing directory keeps the entry's
  // directory complaint out of the compared output.
  fs::create_directories(temp.path() / "conf");
  temp.Write("prefix/etc/os-release", osRelease);
  fs::create_directories(temp.path() / "prefix" / "proc");
  fs::create_symlink("/proc/stat", temp.path() / "prefix" / "proc" / "stat");
  // A host without block devices: the disk inventory has nothing to list.
  fs::create_directories(temp.path() / "prefix" / "sys" / "block");
}

TEST(MetricDumpE2E, WritesTheGroupsThatExistAndReplacesAnOldFile) {
  TempDir temp;
  HostTree(temp, "NAME=Fixture\nPRETTY_NAME=\"Fixture Linux 1\"\n");
  temp.Write("MetricDump.csv", "stale content\n");
  ScopedEnv prefix("XKT_FS_PREFIX", (temp.path() / "prefix").string());

  E2E::Agent agent(temp, {"-m"});
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Output();
  EXPECT_EQ(agent.Output(), "Dumping metric groups to file.\nMetric dump complete.\n")
      << "no identification lines in this mode";

  const std::string dump = TestSupport::ReadFile(temp.path() / "MetricDump.csv");
  ASSERT_GE(dump.size(), 2u);
  EXPECT_EQ(dump.substr(dump.size() - 2), "\n\n") << "each group's block ends with two line breaks";
  EXPECT_EQ(dump.find("stale"), std::string::npos) << "replaced, not appended to";
  std::istringstream lines(dump);
  std::size_t records = 0;
  bool summary = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      continue;
    }
    ++records;
    EXPECT_EQ(line.rfind("Fixture Linux 1,CPU,", 0), 0u) << line;
    EXPECT_TRUE(line.find(",METRIC,") != std::string::npos || line.find(",PROPERTY,") != std::string::npos) << line;
    summary = summary || line.rfind("Fixture Linux 1,CPU,METRIC,Busy,", 0) == 0;
  }
  EXPECT_GT(records, 0u);
  EXPECT_TRUE(summary) << dump;
}

TEST(MetricDumpE2E, UnusableOsReleaseEndsWithAnErrorAndNoFile) {
  TempDir temp;
  HostTree(temp, "NAME=Fixture\n");
  ScopedEnv prefix("XKT_FS_PREFIX", (temp.path() / "prefix").string());

  E2E::Agent agent(temp, {"-m"});
  EXPECT_EQ(agent.Wait(60s), 255);
  const std::string path = (temp.path() / "prefix" / "etc" / "os-release").string();
  const std::string reason = "Metric dump failed. Error: Key \"PRETTY_NAME\" was not found in file " + path;
  EXPECT_TRUE(agent.Logged("Fatal: " + reason)) << agent.Output();
  EXPECT_TRUE(agent.Logged("\n" + reason + "\n")) << "also plainly on standard output\n" << agent.Output();
  EXPECT_FALSE(fs::exists(temp.path() / "MetricDump.csv"));
}

TEST(MetricDumpE2E, DiskInventoryBlockFollowsTheCpuBlock) {
  TempDir temp;
  HostTree(temp, "NAME=Fixture\nPRETTY_NAME=\"Fixture Linux 1\"\n");
  TestSupport::BlockDeviceTree tree(temp.path() / "prefix");
  tree.AddStandardHost();
  ScopedEnv prefix("XKT_FS_PREFIX", (temp.path() / "prefix").string());

  E2E::Agent agent(temp, {"-m"});
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Output();
  const std::string dump = TestSupport::ReadFile(temp.path() / "MetricDump.csv");

  // One record per SCSI disk (sr0, loop0 and ram0 left out), in directory
  // order, each property on its own line, the block ended by a blank line.
  std::string block;
  for (const auto& entry : fs::directory_iterator(tree.Sys() / "block")) {
    const std::string name = entry.path().filename().string();
    const bool sda = name == "sda";
    if (!sda && name != "sdb") {
      continue;
    }
    const std::string line = "Fixture Linux 1,Disk_Inventory,PROPERTY,";
    block += line + "Resource," + name + "\n";
    block += line + "Controller," + (sda ? "0000:00:04.0" : "0000:00:1f.2") + "\n";
    block += line + "LUN_ID," + (sda ? "0" : "3") + "\n";
    block += line + "Revision," + (sda ? "2.5+" : "1A01") + "\n";
    block += line + "Vendor,ATA\n";
    block += line + "Model," + (sda ? "QEMU HARDDISK" : "WDC WD10EZEX-08W") + "\n";
    block += line + "new_data,true\n";
  }
  const auto at = dump.find("Fixture Linux 1,Disk_Inventory,");
  ASSERT_NE(at, std::string::npos) << dump;
  EXPECT_TRUE(at == 0 || dump.compare(at - 2, 2, "\n\n") == 0) << "a block of its own";
  EXPECT_EQ(dump.substr(at, block.size() + 2), block + "\n\n") << dump;
  EXPECT_LT(dump.find("Fixture Linux 1,CPU,"), at) << "the CPU block comes first";
}

TEST(MetricDumpE2E, ProcessDataBlockInTenthPlace) {
  TempDir temp;
  HostTree(temp, "NAME=Fixture\nPRETTY_NAME=\"Fixture Linux 1\"\n");
  // Six processes of the process data fixture, unchanged between the passes.
  const fs::path processes = fs::path(DARNU_FIXTURES_DIR) / "groups" / "process-data" / "basic" / "t1" / "proc";
  for (const auto& entry : fs::directory_iterator(processes)) {
    if (entry.is_directory()) {
      fs::copy(entry.path(), temp.path() / "prefix" / "proc" / entry.path().filename(), fs::copy_options::recursive);
    }
  }
  ScopedEnv prefix("XKT_FS_PREFIX", (temp.path() / "prefix").string());

  E2E::Agent agent(temp, {"-m"});
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Output();
  const std::string dump = TestSupport::ReadFile(temp.path() / "MetricDump.csv");

  // The default settings: no workloads, no ranking, no full command lines.
  // The summary comes first, then one record per process.
  const std::string line = "Fixture Linux 1,Process_Data,";
  const auto at = dump.find(line);
  ASSERT_NE(at, std::string::npos) << dump;
  EXPECT_TRUE(dump.compare(at - 2, 2, "\n\n") == 0) << "a block of its own";
  const std::string summary = line + "METRIC,Process_Count,6\n" + line + "PROPERTY,new_data,true\n";
  EXPECT_EQ(dump.substr(at, summary.size()), summary);
  const auto end = dump.find("\n\n", at);
  ASSERT_NE(end, std::string::npos);
  std::istringstream block(dump.substr(at, end - at));
  std::size_t starts = 0;
  for (std::string text; std::getline(block, text);) {
    EXPECT_EQ(text.rfind(line, 0), 0u) << text;
    starts += text.rfind(line + "PROPERTY,Start_Time,", 0) == 0 ? 1 : 0;
    EXPECT_EQ(text.find("Full_Command"), std::string::npos) << text;
  }
  EXPECT_GE(starts, 6u) << "a record per process, and one for completed CPU time when the host was busy";
  EXPECT_NE(dump.find(line + "PROPERTY,Command,my (weird) name\n", at), std::string::npos);
  EXPECT_NE(dump.find(line + "PROPERTY,PID,4242\n", at), std::string::npos);
  EXPECT_LT(dump.find("Fixture Linux 1,CPU,"), at) << "after the CPU block";
}

}  // namespace
