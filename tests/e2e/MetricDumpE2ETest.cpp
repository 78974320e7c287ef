// The metric dump mode of the built binary over a host tree given by the
// file-system prefix: the file it writes, and how it ends when it fails.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/AgentHarness.h"
#include "e2e/DumpHostTree.h"
#include "support/BlockDeviceTree.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// The dump's host tree, and a configuration directory.
void HostTree(const TempDir& temp, const std::string& osRelease) {
  // The harness always passes -c; an existing directory keeps the entry's
  // directory complaint out of the compared output.
  fs::create_directories(temp.path() / "conf");
  TestSupport::WriteDumpHostTree(temp, osRelease);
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
  std::vector<std::string> groups;  // in the order their blocks appear
  std::vector<std::string> propertyLines;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      continue;
    }
    ++records;
    if (line.rfind("Fixture Linux 1,System_Properties,", 0) == 0) {
      propertyLines.push_back(line);
    }
    EXPECT_EQ(line.rfind("Fixture Linux 1,", 0), 0u) << line;
    EXPECT_TRUE(line.find(",METRIC,") != std::string::npos || line.find(",PROPERTY,") != std::string::npos) << line;
    summary = summary || line.rfind("Fixture Linux 1,CPU,METRIC,Busy,", 0) == 0;
    const auto start = line.find(',') + 1;
    const std::string group = line.substr(start, line.find(',', start) - start);
    if (groups.empty() || groups.back() != group) {
      groups.push_back(group);
    }
  }
  EXPECT_GT(records, 0u);
  EXPECT_TRUE(summary) << dump;

  // Disk space sixth, file system inventory eighth, network eleventh.
  auto position = [&groups](const std::string& name) {
    return std::find(groups.begin(), groups.end(), name) - groups.begin();
  };
  EXPECT_LT(position("CPU"), position("Disk_Space")) << dump;
  EXPECT_LT(position("Disk_Space"), position("File_System_Inventory")) << dump;
  EXPECT_LT(position("File_System_Inventory"), position("Network_IO")) << dump;
  EXPECT_LT(position("Network_IO"), static_cast<std::ptrdiff_t>(groups.size())) << dump;
  for (const char* line : {
           // "ext,xfs,zfs,btrfs": the escaped mount point decoded, its type, the totals.
           "Fixture Linux 1,Disk_Space,PROPERTY,Resource,/srv/my data\n",
           "Fixture Linux 1,Disk_Space,PROPERTY,File_System_Type,xfs\n",
           "Fixture Linux 1,Disk_Space,PROPERTY,File_System_Type,ext3\n",
           "Fixture Linux 1,Disk_Space,METRIC,Total,",
           // Every path device, the escaped one decoded too.
           "Fixture Linux 1,File_System_Inventory,PROPERTY,Resource,/srv/my data\n",
           "Fixture Linux 1,File_System_Inventory,PROPERTY,Mount_Device,/dev/sda15\n",
           "Fixture Linux 1,File_System_Inventory,METRIC,Total_Size,",
           // The counters did not move between the two passes.
           "Fixture Linux 1,Network_IO,PROPERTY,Resource,eth0\n",
           "Fixture Linux 1,Network_IO,METRIC,Physical_Packets,0\n",
       }) {
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
  }
  EXPECT_EQ(dump.find("Fixture Linux 1,Disk_Space,PROPERTY,File_System_Type,vfat"), std::string::npos)
      << "vfat is not in the dump's whitelist";
  // The system properties: one block of property lines after the CPU block,
  // the host's own record under the fixture's operating-system name.
  const auto cpuBlock = dump.find("Fixture Linux 1,CPU,");
  const auto propertiesBlock = dump.find("\n\nFixture Linux 1,System_Properties,PROPERTY,Domain_Name,");
  ASSERT_NE(propertiesBlock, std::string::npos) << dump;
  EXPECT_LT(cpuBlock, propertiesBlock);
  const std::vector<std::string> names = {
      "Domain_Name",       "Machine", "Release",   "System_Name", "Version", "Node_Name", "OS_Release",
      "Virtualization",    "Model",   "Type",      "Speed",       "Chips",   "Cores",     "Threads_Per_Core",
      "Logical_CPU_Count", "Memory",  "Page_Size", "new_data"};
  ASSERT_EQ(propertyLines.size(), names.size()) << dump;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(propertyLines[i].rfind("Fixture Linux 1,System_Properties,PROPERTY," + names[i] + ",", 0), 0u)
        << propertyLines[i];
  }
  EXPECT_EQ(propertyLines[6], "Fixture Linux 1,System_Properties,PROPERTY,OS_Release,Fixture Linux 1");
  EXPECT_TRUE(std::regex_match(propertyLines[15],
                               std::regex("Fixture Linux 1,System_Properties,PROPERTY,Memory,[0-9]+\\.[0-9]{3}")))
      << propertyLines[15];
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

TEST(MetricDumpE2E, HostCounterGroupsFollowTheCpuBlockInTheirPlaces) {
  TempDir temp;
  HostTree(temp, "NAME=Fixture\nPRETTY_NAME=\"Fixture Linux 1\"\n");
  ScopedEnv prefix("XKT_FS_PREFIX", (temp.path() / "prefix").string());

  E2E::Agent agent(temp, {"-m"});
  ASSERT_EQ(agent.Wait(60s), 0) << agent.Output();
  const std::string dump = TestSupport::ReadFile(temp.path() / "MetricDump.csv");

  // Each group's lines, in the order of the file; the order of the groups.
  std::map<std::string, std::vector<std::string>> blocks;
  std::vector<std::string> order;
  std::istringstream lines(dump);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      continue;
    }
    const std::string rest = line.substr(line.find(',') + 1);
    const std::string group = rest.substr(0, rest.find(','));
    if (order.empty() || order.back() != group) {
      order.push_back(group);
      // A block ends with its last line's break and two more.
      const auto at = dump.find(line);
      if (order.size() > 1) {
        EXPECT_EQ(dump.substr(at - 3, 3), "\n\n\n") << group;
      }
    }
    blocks[group].push_back(rest.substr(group.size() + 1));
  }
  ASSERT_GE(order.size(), 5u) << dump;
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"CPU", "Kernel_Queue", "Kernel_Details", "Disk_IO", "Memory"}));

  // loadavg 0.52 0.58 0.59 3/1234; the per-processor queue depends on the
  // live processor count.
  const auto& queue = blocks["Kernel_Queue"];
  ASSERT_EQ(queue.size(), 6u) << dump;
  EXPECT_EQ(queue[0], "METRIC,Run_Queue,3");
  EXPECT_EQ(queue[1].rfind("METRIC,CPU_Queue,", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(queue.begin() + 2, queue.end()),
            (std::vector<std::string>{"METRIC,Load_1_Minute,0.52", "METRIC,Load_5_Minute,0.58",
                                      "METRIC,Load_15_Minute,0.59", "PROPERTY,new_data,true"}));

  // The live context switches and processes differ between the passes; the
  // fixture's swap counters and memory do not.
  const auto& details = blocks["Kernel_Details"];
  ASSERT_EQ(details.size(), 8u) << dump;
  EXPECT_EQ(std::vector<std::string>(details.begin(), details.begin() + 3),
            (std::vector<std::string>{"METRIC,Active_Memory,3145728", "METRIC,Inactive_Memory,1048576",
                                      "METRIC,Process_Count,1234"}));
  EXPECT_EQ(details[3].rfind("METRIC,Context_Switches,", 0), 0u);
  EXPECT_EQ(details[4].rfind("METRIC,Processes,", 0), 0u);
  EXPECT_EQ(std::vector<std::string>(details.begin() + 5, details.end()),
            (std::vector<std::string>{"METRIC,Swap_In,0", "METRIC,Swap_Out,0", "PROPERTY,new_data,true"}));

  // Whitelist sd,hd,vd,xvd, resources on, partitions off: sda, sdb and vda,
  // idle between the passes, then the summary.
  std::vector<std::string> disks;
  for (const char* device : {"sda", "sdb", "vda"}) {
    for (const char* metric :
         {"IO_Reads", "IO_Writes", "IO_Total", "Data_Reads", "Data_Writes", "Weighted", "Service", "Wait"}) {
      disks.push_back(std::string("METRIC,") + metric + ",0");
    }
    disks.push_back(std::string("PROPERTY,Resource,") + device);
    disks.push_back("PROPERTY,new_data,true");
  }
  for (const char* metric : {"IO_Reads", "IO_Writes", "Data_Reads", "Data_Writes"}) {
    disks.push_back(std::string("METRIC,") + metric + ",0");
  }
  disks.push_back("PROPERTY,new_data,true");
  EXPECT_EQ(blocks["Disk_IO"], disks);

  EXPECT_EQ(blocks["Memory"],
            (std::vector<std::string>{"METRIC,Swap_Free,4096000", "METRIC,Swap_Used,98304", "METRIC,Buffers,524288",
                                      "METRIC,Cache,2097152", "METRIC,Real_Free,12582912", "METRIC,Real_Used,4194304",
                                      "METRIC,Pages_In,0", "METRIC,Pages_Out,0", "PROPERTY,new_data,true"}));
}

}  // namespace

namespace {

// A host that runs containers: the dump lists the container groups, but
// builds none of them, so no container record reaches the file.
TEST(MetricDumpE2E, ContainersOnTheHostAddNoContainerRecords) {
  TempDir temp;
  temp.CopyTree(fs::path(DARNU_FIXTURES_DIR) / "cgroup" / "host", "prefix");
  fs::remove(temp.path() / "prefix" / "proc" / "stat");
  HostTree(temp, "NAME=Fixture\nPRETTY_NAME=\"Fixture Linux 1\"\n");
  ScopedEnv prefix("XKT_FS_PREFIX", (temp.path() / "prefix").string());

  E2E::Agent agent(temp, {"-m", "-s", "fine"});
  EXPECT_EQ(agent.Wait(60s), 0) << agent.Output();
  EXPECT_TRUE(agent.Logged("Container cgroup ID: aaa111")) << "discovery found the fixture's containers\n"
                                                           << agent.Output();
  const std::string dump = TestSupport::ReadFile(temp.path() / "MetricDump.csv");
  EXPECT_NE(dump.find("Fixture Linux 1,CPU,"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("Docker"), std::string::npos) << dump;
  // The dump's container descriptions have no collection type: they build
  // nothing and are not reported as unknown names.
  EXPECT_FALSE(agent.Logged("Docker_CPU is unknown")) << agent.Output();
  EXPECT_FALSE(agent.Logged("Docker_Network_IO is unknown")) << agent.Output();
}

// A "MetricDump.csv" that is a symbolic link, dangling or not, is replaced by
// a regular file; the dump never writes through it to its target.
TEST(MetricDumpE2E, ReplacesALinkInsteadOfWritingThroughIt) {
  for (const bool targetExists : {false, true}) {
    SCOPED_TRACE(targetExists ? "link to an existing file" : "dangling link");
    TempDir temp;
    HostTree(temp, "NAME=Fixture\nPRETTY_NAME=\"Fixture Linux 1\"\n");
    const fs::path target = temp.path() / "target";
    if (targetExists) {
      temp.Write("target", "precious\n");
    }
    fs::create_symlink(target, temp.path() / "MetricDump.csv");
    ScopedEnv prefix("XKT_FS_PREFIX", (temp.path() / "prefix").string());

    E2E::Agent agent(temp, {"-m"});
    EXPECT_EQ(agent.Wait(60s), 0) << agent.Output();
    const fs::path dump = temp.path() / "MetricDump.csv";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dump))) << "the link is gone";
    EXPECT_EQ(TestSupport::ReadFile(dump).rfind("Fixture Linux 1,CPU,", 0), 0u);
    if (targetExists) {
      EXPECT_EQ(TestSupport::ReadFile(target), "precious\n") << "the target is untouched";
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "nothing was created through the link";
    }
  }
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
  EXPECT_EQ(dump.find("CID"), std::string::npos) << "no cgroup v1 mount in the host tree: no container ids";
}

}  // namespace
