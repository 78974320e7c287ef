// The cgroup v1 mount table and the readers of one cgroup directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "CGroupTree.h"
#include "MetricText.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/proc/ProcTimeConverter.h"
#include "system/linux/utility/Utils.h"

namespace {

using namespace System::Utility;
using CGroupTest::Values;
using CGroupTest::ValuesOf;
using TestSupport::LogCapture;

// Four cgroup v1 mount rows: blkio, cpu and cpuacct sharing one mount point, memory, and pids.
// Several tests below use it as the text of /proc/1/mounts.
const char* const V1 =
    "cgroup /sys/fs/cgroup/blkio cgroup rw,blkio 0 0\n"
    "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n"
    "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n"
    "cgroup /sys/fs/cgroup/pids cgroup rw,pids 0 0\n";

TEST(CGroupMounts, RowsToTable) {
  struct Case {
    const char* reason;
    std::string text;
    CGroupLocationMap expected;
  };
  // The expectations pin down several rules. The mount point field is matched and the options are
  // not, so "x" with "rw,memory" gives nothing. The match ignores case ("PIDS"). A directory
  // naming cpuacct and memory maps to CPU only. The first row for a controller wins. Fields are
  // split on blanks only.
  const std::vector<Case> cases = {
      {"all four controllers",
       V1,
       {{CGroupType::CPU, "/sys/fs/cgroup/cpu,cpuacct"},
        {CGroupType::Memory, "/sys/fs/cgroup/memory"},
        {CGroupType::IO, "/sys/fs/cgroup/blkio"},
        {CGroupType::Pids, "/sys/fs/cgroup/pids"}}},
      {"the first of two memory rows wins",
       "cgroup /a/memory cgroup rw,memory 0 0\ncgroup /b/memory cgroup rw,memory 0 0\n",
       {{CGroupType::Memory, "/a/memory"}}},
      {"cpuacct co-mounted with memory counts as CPU only",
       "cgroup /sys/fs/cgroup/cpuacct,memory cgroup rw 0 0\n",
       {{CGroupType::CPU, "/sys/fs/cgroup/cpuacct,memory"}}},
      {"a mount point in capitals matches",
       "cgroup /sys/fs/cgroup/PIDS cgroup rw,pids 0 0\n",
       {{CGroupType::Pids, "/sys/fs/cgroup/PIDS"}}},
      {"cgroup2, other file systems, a one-field row and the systemd hierarchy are ignored",
       "cgroup2 /sys/fs/cgroup/memory cgroup2 rw 0 0\ntmpfs /sys/fs/cgroup/pids tmpfs rw 0 0\ncgroup\n"
       "cgroup /sys/fs/cgroup/systemd cgroup rw,name=systemd 0 0\n",
       {}},
      {"only the mount point field is tested, not the options", "cgroup /sys/fs/cgroup/x cgroup rw,memory 0 0\n", {}},
      {"a tab does not separate fields", "cgroup\t/sys/fs/cgroup/memory cgroup rw 0 0\n", {}},
      {"no cgroup v1 row", "proc /proc proc rw 0 0\n", {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseCGroupLocations(c.text, ""), c.expected) << c.reason;
  }
}

// Where "cpu.stat" is read for a cpuacct directory: beside it when the two
// controllers share a mount point, under the cpu mount when they do not.
TEST(CGroupMounts, CPUStatFollowsTheCpuController) {
  struct Case {
    const char* reason;
    std::string text;
    SplitCPUMounts expected;
  };
  // Three separate hierarchies. cpuset must not be taken for cpu even though its name starts the
  // same.
  const std::string apart =
      "cgroup /sys/fs/cgroup/cpu cgroup rw,relatime,cpu 0 0\n"
      "cgroup /sys/fs/cgroup/cpuacct cgroup rw,relatime,cpuacct 0 0\n"
      "cgroup /sys/fs/cgroup/cpuset cgroup rw,relatime,cpuset 0 0\n";
  // Each case is parsed with the prefix "/x", which is put in front of both found mount points. An
  // empty struct means cpu and cpuacct share a mount point or one of them is missing. Unlike
  // ParseCGroupLocations, the cpu mount here may be found through its options alone, as "/c/b"
  // shows.
  const std::vector<Case> cases = {
      {"co-mounted", V1, {}},
      {"co-mounted, named the other way round", "cgroup /sys/fs/cgroup/cpuacct,cpu cgroup rw,cpuacct,cpu 0 0\n", {}},
      {"apart", apart, {"/x/sys/fs/cgroup/cpuacct", "/x/sys/fs/cgroup/cpu"}},
      {"apart, the cpu row last",
       "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\ncgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n",
       {"/x/sys/fs/cgroup/cpuacct", "/x/sys/fs/cgroup/cpu"}},
      {"apart, the controller named only by the options",
       "cgroup /c/cpuacct cgroup rw,cpuacct 0 0\ncgroup /c/b cgroup rw,nosuid,cpu 0 0\n",
       {"/x/c/cpuacct", "/x/c/b"}},
      {"apart, rows without options", "cgroup /c/cpuacct\ncgroup /c/cpu\n", {"/x/c/cpuacct", "/x/c/cpu"}},
      {"no cpu controller (cpuset is another one)",
       "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\ncgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n",
       {}},
      {"no cpuacct controller", "cgroup /sys/fs/cgroup/cpu cgroup rw,cpu 0 0\n", {}},
      {"a cgroup2 row is no controller",
       "cgroup /sys/fs/cgroup/cpuacct cgroup rw,cpuacct 0 0\ncgroup2 /sys/fs/cgroup/cpu cgroup2 rw 0 0\n",
       {}},
  };
  for (const auto& c : cases) {
    const SplitCPUMounts mounts = ParseSplitCPUMounts(c.text, "/x");
    EXPECT_EQ(mounts.cpuacct, c.expected.cpuacct) << c.reason;
    EXPECT_EQ(mounts.cpu, c.expected.cpu) << c.reason;
  }

  // CPUStatPath moves a directory under the cpuacct mount to the same place under the cpu mount.
  // "cpuacct2" shares the leading characters but not a whole path component, so it keeps its own
  // directory, as do paths elsewhere and every path when the struct is empty.
  const SplitCPUMounts split = ParseSplitCPUMounts(apart, "/x");
  EXPECT_EQ(CPUStatPath("/x/sys/fs/cgroup/cpuacct/docker/c1", split), "/x/sys/fs/cgroup/cpu/docker/c1/cpu.stat");
  EXPECT_EQ(CPUStatPath("/x/sys/fs/cgroup/cpuacct2/docker/c1", split), "/x/sys/fs/cgroup/cpuacct2/docker/c1/cpu.stat")
      << "another mount point that merely starts alike";
  EXPECT_EQ(CPUStatPath("/elsewhere/c1", split), "/elsewhere/c1/cpu.stat");
  EXPECT_EQ(CPUStatPath("/x/sys/fs/cgroup/cpu,cpuacct/docker/c1", SplitCPUMounts{}),
            "/x/sys/fs/cgroup/cpu,cpuacct/docker/c1/cpu.stat");
}

TEST(CGroupMounts, APrefixWithShellCharactersOrControllerWordsChangesNothing) {
  // The prefix ends up in front of every mount point and nowhere else: a
  // blank, a ";" or the word "memory" in it neither breaks the lookup nor
  // adds an entry.
  TestSupport::TempDir temp;
  // The prefix directory name holds a blank, a ";" and the word "memory".
  const auto prefix = temp.path() / "host memory;echo x";
  std::filesystem::create_directories(prefix / "proc/1");
  // The relative path repeats the same characters, so the mounts file lands at
  // <prefix>/proc/1/mounts.
  temp.Write("host memory;echo x/proc/1/mounts", V1);
  TestSupport::ScopedEnv env("XKT_FS_PREFIX", prefix.string());
  const CGroupLocationMap expected = {{CGroupType::CPU, prefix.string() + "/sys/fs/cgroup/cpu,cpuacct"},
                                      {CGroupType::Memory, prefix.string() + "/sys/fs/cgroup/memory"},
                                      {CGroupType::IO, prefix.string() + "/sys/fs/cgroup/blkio"},
                                      {CGroupType::Pids, prefix.string() + "/sys/fs/cgroup/pids"}};
  EXPECT_EQ(GetCGroupLocations(), expected);
  // The controller words sit only in the prefix argument and the row's mount point is "x", so
  // nothing may match. This shows the prefix takes no part in matching.
  EXPECT_EQ(ParseCGroupLocations("cgroup /sys/fs/cgroup/x cgroup rw 0 0\n", "/memory; /pids"), CGroupLocationMap{});
}

// With no proc/1/mounts below the prefix, the lookup gives an empty table rather than throwing.
TEST(CGroupMounts, MissingMountsFileGivesAnEmptyTable) {
  TestSupport::TempDir temp;
  TestSupport::ScopedEnv env("XKT_FS_PREFIX", temp.str());
  EXPECT_TRUE(GetCGroupLocations().empty());
}

TEST(CGroupMounts, DiscoveryTablesAreKeptWhileThePrefixHoldsAndLookedUpAnewWhenItChanges) {
  TestSupport::TempDir temp;
  // Two prefixes, "a" and "b", with the same mount rows, so only the prefix in the paths tells the
  // tables apart.
  for (const std::string host : {"a", "b"}) {
    std::filesystem::create_directories(temp.path() / host / "proc/1");
    temp.Write(host + "/proc/1/mounts", V1);
  }
  const auto cpuOf = [](const CGroupLocationMap& table) { return table.at(CGroupType::CPU); };
  {
    TestSupport::ScopedEnv env("XKT_FS_PREFIX", (temp.path() / "a").string());
    EXPECT_EQ(cpuOf(System::Docker::CGroupLocations()), (temp.path() / "a").string() + "/sys/fs/cgroup/cpu,cpuacct");
    EXPECT_EQ(cpuOf(System::Pod::CGroupLocations()), (temp.path() / "a").string() + "/sys/fs/cgroup/cpu,cpuacct");
    // Removing the mounts file after the first lookup shows that later calls do not read it again.
    std::filesystem::remove(temp.path() / "a/proc/1/mounts");
    EXPECT_EQ(System::Docker::CGroupLocations().size(), 4u) << "read once for the tree, not on every call";
  }
  // The inner ScopedEnv has restored the variable by now. Setting it to "b" must make both tables
  // be looked up anew.
  TestSupport::ScopedEnv env("XKT_FS_PREFIX", (temp.path() / "b").string());
  EXPECT_EQ(cpuOf(System::Docker::CGroupLocations()), (temp.path() / "b").string() + "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(cpuOf(System::Pod::CGroupLocations()), (temp.path() / "b").string() + "/sys/fs/cgroup/cpu,cpuacct");
}

// 1000 / 300 milliseconds per tick, as the converter computes it.
long ThreeHundredTicks() {
  return 300;
}

TEST(CGroupReaders, CpuFromText) {
  // Milliseconds per tick at 100 Hz: 1000 / 100.
  const double hundred = 10.0;
  // Takes the converter's factor at 300 Hz, then resets the tick source so later tests do not
  // inherit it.
  System::Proc::ProcTimeConverter::SetTickRateFunction(&ThreeHundredTicks);
  const double threeHundred = System::Proc::ProcTimeConverter().getMillisecondConversionFactor();
  System::Proc::ProcTimeConverter::SetTickRateFunction(nullptr);

  struct Case {
    const char* reason;
    std::string cpuStat;
    std::string cpuAcctStat;
    std::uint64_t hostTicks;
    double factor;
    Values expected;
  };
  // Case 1: user 250 × 10 = 2500 and system 150 × 10 = 1500. Busy is (250 + 150) × 10 = 4000 and
  // Delta is 100 host ticks × 10 = 1000. The throttling counters stay unconverted and nr_periods
  // is dropped. Case 2: 1 and 2 ticks convert and truncate to 3 and 6, but Busy is 3 ticks
  // converted once, giving 10, not 9. In the last case "user\t5" is one field and is dropped.
  // "system 2 x" still yields System 20 but adds nothing to Busy.
  const std::vector<Case> cases = {
      {"250/150 ticks at 100 Hz",
       "nr_periods 40\nnr_throttled 2\nthrottled_time 3000000\n",
       "user 250\nsystem 150\n",
       100,
       hundred,
       {{"Throttling", 2},
        {"Throttling_Time", 3000000},
        {"User", 2500},
        {"System", 1500},
        {"Busy", 4000},
        {"Delta", 1000}}},
      {"Busy and Delta are converted once, after adding (300 Hz)",
       "",
       "user 1\nsystem 2\n",
       3,
       threeHundred,
       {{"User", 3}, {"System", 6}, {"Busy", 10}, {"Delta", 10}}},
      {"extra keys ignored, file order kept",
       "throttled_time 7\nnr_bursts 1\nnr_throttled 3\n",
       "system 2\nuser 1\n",
       0,
       hundred,
       {{"Throttling_Time", 7}, {"Throttling", 3}, {"System", 20}, {"User", 10}, {"Busy", 30}, {"Delta", 0}}},
      {"missing files: no file metrics, Busy 0", "", "", 5, hundred, {{"Busy", 0}, {"Delta", 50}}},
      {"a tab is no separator; a three-field row is mapped but not counted",
       "",
       "user\t5\nsystem 2 x\n",
       0,
       hundred,
       {{"System", 20}, {"Busy", 0}, {"Delta", 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValuesOf(CPUDataFromText(c.cpuStat, c.cpuAcctStat, c.hostTicks, c.factor)), c.expected) << c.reason;
  }
}

TEST(CGroupReaders, MemoryFromText) {
  const std::string stat =
      "cache 4096\nrss 8192\nrss_huge 0\ntotal_cache 1\nwriteback 3\npgfault 300\n"
      "pgmajfault 1\nunevictable 0\nshmem 5\n";
  // total_cache and shmem are dropped. The other stat keys are renamed, and Usage and Max_Usage
  // come last from the two one-number texts, whose trailing newline is accepted.
  EXPECT_EQ(ValuesOf(MemoryDataFromText(stat, "16384\n", "32768\n")), (Values{{"Cache", 4096},
                                                                              {"RSS", 8192},
                                                                              {"RSS_Huge", 0},
                                                                              {"Writeback", 3},
                                                                              {"Page_Faults", 300},
                                                                              {"Major_Page_Faults", 1},
                                                                              {"Unevictable", 0},
                                                                              {"Usage", 16384},
                                                                              {"Max_Usage", 32768}}));
}

TEST(CGroupReaders, ConversionErrorsPassThrough) {
  struct Case {
    const char* reason;
    std::function<void()> call;
  };
  // Each call must let std::stoull's invalid_argument through unchanged. The test expects "stoull"
  // as its text.
  const std::vector<Case> cases = {
      {"empty usage file", [] { MemoryDataFromText("", "", "1"); }},
      {"empty max usage file", [] { MemoryDataFromText("", "1", ""); }},
      {"non-numeric mapped counter", [] { MemoryDataFromText("rss abc\n", "1", "1"); }},
      {"non-numeric counted cpuacct row", [] { CPUDataFromText("", "user x\n", 0, 10.0); }},
      {"non-numeric blkio value", [] { IODataFromText("8:0 Read many\n", ""); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.reason << ": nothing thrown";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "stoull") << c.reason;
    }
  }
  // Twenty digits exceed 2^64 − 1, so stoull throws out_of_range.
  EXPECT_THROW(MemoryDataFromText("", "99999999999999999999999", "1"), std::out_of_range) << "beyond 64 bits";
}

TEST(CGroupReaders, BlkioFromText) {
  // The first text fills the io_service_bytes_ names and the second the io_serviced_ names, both
  // keyed by the "major:minor" field.
  const IOData data = IODataFromText("8:0 Read 100\n8:0 Write 5\nTotal 105\n", "8:0 Read 3\n253:0 Discard 1\n");
  const IOData expected = {
      {"253:0", {{"io_serviced_Discard", 1}}},
      {"8:0", {{"io_service_bytes_Read", 100}, {"io_service_bytes_Write", 5}, {"io_serviced_Read", 3}}},
  };
  EXPECT_EQ(data, expected) << "every operation word kept; the device-less total row skipped";
  EXPECT_TRUE(IODataFromText("", "").empty());
  // A device with an empty major or minor part, or a row without a value, gives no entry.
  EXPECT_TRUE(IODataFromText("8: Read 1\n:0 Read 1\n8:0 Read\n", "").empty()) << "short device or row";
}

TEST(CGroupReaders, ReadsAFixtureDirectory) {
  // Tree copies the "host" fixture, points XKT_FS_PREFIX at it and fixes the tick rate at 100 Hz.
  CGroupTest::Tree tree("host");
  const std::string cpu = tree.cgroup("cpu,cpuacct/docker/aaa111");
  EXPECT_EQ(ValuesOf(GetCPUData(cpu)), (Values{{"Throttling", 2},
                                               {"Throttling_Time", 3000000},
                                               {"User", 2500},
                                               {"System", 1500},
                                               {"Busy", 4000},
                                               {"Delta", 1000}}))
      << "Delta: the fixture's aggregate cpu line of 100 ticks";
  // The memory hierarchy in this fixture is a directory named in capitals.
  EXPECT_EQ(ValuesOf(GetMemoryData(tree.cgroup("MEMORY/docker/aaa111"))).back(),
            (std::pair<std::string, std::uint64_t>{"Max_Usage", 32768}));
  EXPECT_EQ(GatherAllIOData(tree.cgroup("blkio/docker/aaa111")).size(), 2u);
  // A directory with no blkio files gives an empty result, not an error.
  EXPECT_TRUE(GatherAllIOData(tree.cgroup("MEMORY/docker/aaa111")).empty()) << "no blkio files";
}

TEST(CGroupReaders, UnreadableProcStatGivesDeltaZero) {
  CGroupTest::Tree tree("host");
  // A directory in place of proc/stat makes the read fail.
  std::filesystem::remove(tree.prefix() / "proc/stat");
  std::filesystem::create_directory(tree.prefix() / "proc/stat");
  LogCapture capture(Common::Logging::debug);
  const auto values = ValuesOf(GetCPUData(tree.cgroup("cpu,cpuacct/docker/aaa111")));
  EXPECT_EQ(values.back(), (std::pair<std::string, std::uint64_t>{"Delta", 0}));
  const auto errors = capture.Texts(Common::Logging::error);
  ASSERT_EQ(errors.size(), 1u);
  // rfind at position 0 tests that the single error line starts with this text.
  EXPECT_EQ(errors[0].rfind("Unable to read proc file: " + (tree.prefix() / "proc/stat").string() + ". Reason: ", 0),
            0u)
      << errors[0];
}

TEST(CGroupReaders, ProcStatWithoutCpuLineRaises) {
  CGroupTest::Tree tree("host");
  // Overwrites the fixture's proc/stat with per-CPU lines only. "cpu0" is no aggregate "cpu" line,
  // so the call throws.
  tree.temp().Write("prefix/proc/stat", "cpu0 1 2 3\nctxt 5\n");
  EXPECT_THROW(getTotalCPUDelta(), std::runtime_error);
}

TEST(CGroupReaders, EnvironmentHelperCountsAnEmptyValueAsSet) {
  LogCapture capture(Common::Logging::debug);
  std::string value = "default";
  {
    // While unset, the helper leaves the default in place and logs nothing.
    TestSupport::ScopedEnv unset("DARNU_TEST_ROOT", std::nullopt);
    getEnvVarString("DARNU_TEST_ROOT", value);
    EXPECT_EQ(value, "default");
    EXPECT_TRUE(capture.AllTexts().empty());
  }
  // An empty value counts as set: it overwrites the default and logs it at debug level.
  TestSupport::ScopedEnv empty("DARNU_TEST_ROOT", "");
  getEnvVarString("DARNU_TEST_ROOT", value);
  EXPECT_EQ(value, "");
  EXPECT_EQ(capture.Texts(Common::Logging::debug),
            std::vector<std::string>{"Environment variable 'DARNU_TEST_ROOT' value: "});
}

}  // namespace
