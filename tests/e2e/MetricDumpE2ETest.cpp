// The metric dump mode of the built binary over a host tree given by the
// file-system prefix: the file it writes, and how it ends when it fails.

#include <chrono>
#include <filesystem>
#include <regex>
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
  fs::create_symlink("/proc/meminfo", temp.path() / "prefix" / "proc" / "meminfo");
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
  std::vector<std::string> propertyLines;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      continue;
    }
    ++records;
    if (line.rfind("Fixture Linux 1,System_Properties,", 0) == 0) {
      propertyLines.push_back(line);
      continue;
    }
    EXPECT_EQ(line.rfind("Fixture Linux 1,CPU,", 0), 0u) << line;
    EXPECT_TRUE(line.find(",METRIC,") != std::string::npos || line.find(",PROPERTY,") != std::string::npos) << line;
    summary = summary || line.rfind("Fixture Linux 1,CPU,METRIC,Busy,", 0) == 0;
  }
  EXPECT_GT(records, 0u);
  EXPECT_TRUE(summary) << dump;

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

}  // namespace
