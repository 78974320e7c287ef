// The metric dump mode of the built binary over a host tree given by the
// file-system prefix: the file it writes, and how it ends when it fails.

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/AgentHarness.h"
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
}

// The host counter groups' files: the reader fixture's load average, memory
// and VM counters, and a diskstats with sda, sda1, sdb, nvme0n1p1, vda and
// loop0 (20 fields a line, as kernels from 5.5 on write them).
void CounterGroupFiles(const TempDir& temp) {
  const fs::path proc = temp.path() / "prefix" / "proc";
  const fs::path fixtures = DARNU_FIXTURES_DIR;
  for (const char* file : {"loadavg", "meminfo", "vmstat"}) {
    fs::copy_file(fixtures / "proc" / "x86-host" / "proc" / file, proc / file);
  }
  fs::copy_file(fixtures / "groups" / "disk-io" / "basic" / "t0" / "proc" / "diskstats", proc / "diskstats");
}

TEST(MetricDumpE2E, WritesTheGroupsThatExistAndReplacesAnOldFile) {
  TempDir temp;
  HostTree(temp, "NAME=Fixture\nPRETTY_NAME=\"Fixture Linux 1\"\n");
  CounterGroupFiles(temp);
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
    EXPECT_EQ(line.rfind("Fixture Linux 1,", 0), 0u) << line;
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

TEST(MetricDumpE2E, HostCounterGroupsFollowTheCpuBlockInTheirPlaces) {
  TempDir temp;
  HostTree(temp, "NAME=Fixture\nPRETTY_NAME=\"Fixture Linux 1\"\n");
  CounterGroupFiles(temp);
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
