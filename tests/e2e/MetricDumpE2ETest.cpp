// The metric dump mode of the built binary over a host tree given by the
// file-system prefix: the file it writes, and how it ends when it fails.

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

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

}  // namespace
