// The "System_Properties" group over host trees laid together from fixtures:
// whole records and log lines compared with golden files under
// tests/golden/system-properties/ (DARNU_UPDATE_GOLDEN=1 rewrites them), with
// uname, page size, CPUID and the metadata services behind their seams.

#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/Http/MetadataEndpoints.h"
#include "common/metrics/MetricGroupDescription.h"
#include "common/properties/CpuID.h"
#include "support/ClockOverride.h"
#include "support/GroupCycles.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/MetricGroupFactory.h"
#include "system/linux/groups/SystemPropertyGroup.h"
#include "system/linux/utility/PageSize.h"
#include "system/linux/utility/Uname.h"

namespace {

namespace fs = std::filesystem;
using boost::posix_time::time_from_string;
using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::info;
using Common::Logging::warning;
using Common::Properties::CpuIDRegisters;
using nlohmann::json;
using System::Groups::SystemPropertyGroup;
using TestSupport::FakeMetadataServer;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// FIXTURES comes from a compile-time definition, and GROUP_FIXTURES holds the scenario layers that
// BuildHost copies over a host tree by name.
const fs::path FIXTURES = DARNU_FIXTURES_DIR;
const fs::path GROUP_FIXTURES = FIXTURES / "groups" / "system-properties";

using namespace TestSupport::MetadataPaths;

// Zeroes the whole record first, so every field is terminated and its unused bytes are zero, then
// fills each field with fixed text that reaches the golden records; returning 0 reports success to
// the Uname seam it is installed into.
int FixedUname(struct utsname* record) {
  std::memset(record, 0, sizeof(*record));
  std::strcpy(record->sysname, "Linux");
  std::strcpy(record->nodename, "uname-node");
  std::strcpy(record->release, "6.1.0-18-amd64");
  std::strcpy(record->version, "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)");
  std::strcpy(record->machine, "x86_64");
  std::strcpy(record->domainname, "(none)");
  return 0;
}
// Ignores its argument and answers with a trailing line feed, as command output would, so every
// collection sees a page size of 4096.
std::string PageSize4096(std::string) {
  return "4096\n";
}

// Leaf 1 with or without the hypervisor bit; a KVM signature behind it.
bool g_hypervisor = false;
// Reads g_hypervisor at call time, so HostSeams must set it before the group collects; the second
// argument is ignored and every leaf other than the two below answers all-zero registers.
CpuIDRegisters FakeCpuID(std::uint32_t leaf, std::uint32_t) {
  if (leaf == 1) {
    // Only the third register varies: its top bit is set exactly when g_hypervisor is true.
    return {0x000306f2, 0, g_hypervisor ? 0x80000000U : 0U, 0};
  }
  if (leaf == 0x40000000) {
    return {0x40000001, 0x4b4d564b, 0x564b4d56, 0x0000004d};  // "KVMKVMKVM"
  }
  return {};
}

// Every seam of the host, for the lifetime of a test.
class HostSeams {
 public:
  // The seams are process-wide, so one instance should live at a time: the destructor clears all
  // three, which would also remove the fakes of any instance still alive.
  explicit HostSeams(bool hypervisor) {
    g_hypervisor = hypervisor;
    System::Utility::Uname::SetUnameFunction(&FixedUname);
    System::Utility::PageSize::SetRunner(&PageSize4096);
    Common::Properties::CpuID::SetCpuIDFunction(&FakeCpuID);
  }
  // Passes nullptr to every seam, so no test that runs later in the process, such as the real-host
  // test, gets these fakes.
  ~HostSeams() {
    System::Utility::Uname::SetUnameFunction(nullptr);
    System::Utility::PageSize::SetRunner(nullptr);
    Common::Properties::CpuID::SetCpuIDFunction(nullptr);
  }

 private:
  // As a member it is set before the constructor body runs and restored after the destructor body,
  // so XKT_HOSTNAME holds for the whole span in which the seams are installed.
  ScopedEnv m_hostName{"XKT_HOSTNAME", "golden-host"};
};

// A host tree: the x86 host's /proc, one operating-system layout of the
// heartbeat fixtures, then scenario layers laid over it; listed files removed.
struct Host {
  std::string os;  // a directory of tests/fixtures/heartbeat
  // Applied in listed order after the os layout, so a file in a later layer replaces the same file
  // from any earlier tree.
  std::vector<std::string> layers;
  // Paths relative to the built prefix, such as proc/cpuinfo; fs::remove on a path that is not
  // there returns false without throwing, so an absent name is ignored.
  std::vector<std::string> removed;
};

// Returns the prefix as a string, both for XKT_FS_PREFIX and for Masked to hide the temporary path
// in the output.
std::string BuildHost(const TempDir& temp, const Host& host) {
  const fs::path prefix = temp.path() / "prefix";
  const auto lay = [&](const fs::path& from) {
    fs::create_directories(prefix);
    // overwrite_existing lets a later tree replace a file from an earlier one; without it fs::copy
    // reports an error, and so throws, on the first file that already exists.
    fs::copy(from, prefix, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  };
  lay(FIXTURES / "proc" / "x86-host");
  lay(FIXTURES / "heartbeat" / host.os);
  for (const auto& layer : host.layers) {
    lay(GROUP_FIXTURES / layer);
  }
  for (const auto& file : host.removed) {
    fs::remove(prefix / file);
  }
  return prefix.string();
}

// Replaces every occurrence of the tree's prefix in each line, so a line reading prefix +
// "/proc/meminfo" becomes "<prefix>/proc/meminfo" and the golden files do not depend on the
// temporary directory; the search restarts from the line's start after each replacement.
std::vector<std::string> Masked(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  // Taken by value so it can be edited in place before it is copied out.
  for (std::string line : lines) {
    for (std::size_t at; (at = line.find(prefix)) != std::string::npos;) {
      line.replace(at, prefix.size(), "<prefix>");
    }
    out.push_back(line);
  }
  return out;
}

// The whole output of one collection: the records and the log lines at info
// severity and above.
json Output(const SystemPropertyGroup& group, const LogCapture& capture, const std::string& prefix) {
  json records;
  group.Serialize(records);
  return {{"records", records},
          {"info", Masked(capture.Texts(info), prefix)},
          {"warnings", Masked(capture.Texts(warning), prefix)},
          {"errors", Masked(capture.Texts(error), prefix)}};
}

struct Case {
  const char* golden;
  const char* why;
  Host host;
  bool hypervisor;
  // Keyed by metadata path; a path that is not listed answers 404, which the ec2-zone-fails case
  // relies on.
  std::map<std::string, FakeMetadataServer::Answer> clouds;
};

// No zone entry, so the EC2 zone request is the one that fails.
const std::map<std::string, FakeMetadataServer::Answer> EC2 = {{EC2_TYPE, {200, "t3.large"}},
                                                               {EC2_ID, {200, "i-0123456789abcdef0"}}};
const std::map<std::string, FakeMetadataServer::Answer> AZURE = {
    {AZURE_TYPE, {200, "Standard_D2s_v3"}},
    {AZURE_ID, {200, "8f1e2d3c-0000-4b5a-9c8d-7e6f5a4b3c2d"}},
    {AZURE_LOCATION, {200, "westeurope"}}};
// The type and zone values are full resource paths; per the google case the record keeps only the
// text after the last slash, e.g. "us-central1-a".
const std::map<std::string, FakeMetadataServer::Answer> GOOGLE = {
    {GOOGLE_TYPE, {200, "projects/123/machineTypes/e2-medium"}},
    {GOOGLE_ID, {200, "123"}},
    {GOOGLE_ZONE, {200, "projects/123/zones/us-central1-a"}}};

const std::string QUOTED = "os-release-quoted";
const std::vector<std::string> SPEED = {"max-freq-3500000"};

class SystemProperties : public ::testing::TestWithParam<Case> {};

// The order matters: the prefix and seams are in place before the group is built, because its
// constructor already reads the host (see ModuleTestIsMadeOnlyWhenBuilt), and the clock is fixed
// so that every time in the records is the same on every run.
TEST_P(SystemProperties, OneCollectionMatchesItsGoldenFile) {
  const Case& c = GetParam();
  TempDir temp;
  const std::string prefix = BuildHost(temp, c.host);
  ScopedEnv fsPrefix("XKT_FS_PREFIX", prefix);
  HostSeams seams(c.hypervisor);
  FakeMetadataServer server(c.clouds);
  // Points the group's metadata requests at this server for the rest of the test.
  server.Install();
  TestSupport::ClockOverride clock(time_from_string("2024-03-05 10:00:00"));

  SystemPropertyGroup group(boost::posix_time::minutes(1), "System_Properties", "metrics", false);
  // Created after the group's constructor, so lines logged during construction, such as the
  // frequency-module state, stay out of the golden output.
  LogCapture capture;
  group.GatherStatistics();
  EXPECT_TRUE(group.DoCalculations());
  // Zero means every metadata request carried the headers the fake server expects.
  EXPECT_EQ(server.HeaderMismatches(), 0u);
  GroupTest::ExpectGolden("system-properties", c.golden, Output(group, capture, prefix));
}

// gtest prints a failing parameter through this, so the failure names the golden file and its
// reason rather than raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.golden << ": " << c.why;
}

// Each Case lists the golden name, the reason, the host as {os layout, layers, removed files}, the
// hypervisor flag and the cloud answers; a layer listed after max-freq-3500000 wins over it
// wherever both hold the same file.
INSTANTIATE_TEST_SUITE_P(
    Goldens, SystemProperties,
    ::testing::Values(
        Case{"ec2-zone-fails",
             "EC2 type and identifier, no zone: its request answers 404",
             {QUOTED, SPEED, {}},
             true,
             EC2},
        Case{"google",
             "Google: type and zone after the last slash, the identifier quoted",
             {QUOTED, SPEED, {}},
             true,
             GOOGLE},
        Case{"azure", "Azure: the identifier bare", {QUOTED, SPEED, {}}, true, AZURE},
        Case{"no-cloud", "hypervisor but no cloud: KVM, and Chips follows Speed", {QUOTED, SPEED, {}}, true, {}},
        Case{"physical", "no hypervisor bit: Physical; the cloud tests still run", {QUOTED, SPEED, {}}, false, {}},
        Case{"os-redhat-only",
             "redhat-release only: its whole content, line feed kept",
             {"redhat-only", SPEED, {}},
             false,
             {}},
        Case{"os-neither", "no release file: empty OS_Release", {"neither", SPEED, {}}, false, {}},
        Case{"os-no-pretty-name",
             "os-release without PRETTY_NAME: warning, then redhat-release",
             {"no-pretty-name", SPEED, {}},
             false,
             {}},
        Case{"os-no-pretty-name-only",
             "os-release without PRETTY_NAME and nothing else: warning, empty, still sent",
             {"no-pretty-name-only", SPEED, {}},
             false,
             {}},
        Case{"speed-abc",
             "a maximum frequency that is no number reads 0.000",
             {QUOTED, {"max-freq-abc"}, {}},
             false,
             {}},
        Case{"speed-missing",
             "acpi_cpufreq without a maximum frequency file: Unknown and the error line",
             {QUOTED, {}, {}},
             false,
             {}},
        Case{
            "speed-no-cpufreq", "no acpi_cpufreq: the cpu MHz text unchanged", {QUOTED, {"no-cpufreq"}, {}}, false, {}},
        Case{"memory-1gib", "1048576 kB is 1.000 GiB", {QUOTED, {"max-freq-3500000", "memtotal-1gib"}, {}}, false, {}},
        Case{"memory-half", "524288 kB is 0.500 GiB", {QUOTED, {"max-freq-3500000", "memtotal-half"}, {}}, false, {}},
        Case{"memory-none",
             "no MemTotal: N/A and the error line",
             {QUOTED, {"max-freq-3500000", "memtotal-none"}, {}},
             false,
             {}},
        Case{"two-packages",
             "two physical ids: two chips",
             {QUOTED, {"max-freq-3500000", "two-packages"}, {}},
             false,
             {}},
        Case{"counts-disagree",
             "processor counts that disagree: the reader's text at error, the record still sent",
             {QUOTED, {"max-freq-3500000", "counts-disagree"}, {}},
             false,
             {}},
        Case{"no-cpuinfo",
             "no processor description: the fixed pieces of Model alone, zero counts",
             {QUOTED, SPEED, {"proc/cpuinfo"}},
             false,
             {}}));

// The clock starts a quarter second past the minute, so the second interval of 59750 ms shows the
// group reports the exact time since the last collection, not a value rounded to the minute; the
// first collection has no predecessor and reports 0.
TEST(SystemPropertyGroup, IntervalIsZeroFirstThenTheTimeSinceTheLastCollection) {
  TempDir temp;
  const std::string prefix = BuildHost(temp, {QUOTED, SPEED, {}});
  ScopedEnv fsPrefix("XKT_FS_PREFIX", prefix);
  HostSeams seams(false);
  // Metadata requests go to a port that refuses connections, so the cloud lookups fail at once;
  // the returned object is kept so the redirection lasts the whole test.
  const auto unreachable = TestSupport::PointMetadataAt(TestSupport::RefusedPort());
  TestSupport::ClockOverride clock(time_from_string("2024-03-05 10:00:00.250"));

  SystemPropertyGroup group(boost::posix_time::minutes(1), "System_Properties", "metrics", false);
  const auto intervalOf = [&] {
    group.GatherStatistics();
    EXPECT_TRUE(group.DoCalculations());
    EXPECT_EQ(group.GetMetrics().size(), 1u) << "the previous record is replaced, not added to";
    return group.GetMetrics().at(0).first.GetActualInterval();
  };
  EXPECT_EQ(intervalOf(), boost::posix_time::seconds(0));
  clock.Advance(boost::posix_time::milliseconds(59750));
  EXPECT_EQ(intervalOf(), boost::posix_time::milliseconds(59750));
  clock.Advance(boost::posix_time::minutes(1));
  EXPECT_EQ(intervalOf(), boost::posix_time::minutes(1));
}

// Built while proc/modules lists the frequency module (state 1): replacing the file afterwards
// leaves withModule reading the maximum frequency, while a group built after the replacement reads
// state 0 and reports the cpu MHz text, 2499.998.
TEST(SystemPropertyGroup, ModuleTestIsMadeOnlyWhenBuilt) {
  TempDir temp;
  const std::string prefix = BuildHost(temp, {QUOTED, SPEED, {}});
  ScopedEnv fsPrefix("XKT_FS_PREFIX", prefix);
  HostSeams seams(false);
  const auto unreachable = TestSupport::PointMetadataAt(TestSupport::RefusedPort());
  // Runs one collection and returns the value of the first record's Speed property, or "none" when
  // no property has that name.
  const auto speed = [](SystemPropertyGroup& group) {
    group.GatherStatistics();
    for (const auto& property : group.GetMetrics().at(0).second.second) {
      if (property.m_name == "Speed") {
        return property.m_value;
      }
    }
    return std::string("none");
  };

  LogCapture capture;
  SystemPropertyGroup withModule(boost::posix_time::minutes(1), "System_Properties", "metrics", false);
  EXPECT_TRUE(capture.Contains(debug, "variable CPU frequency state: 1"));
  fs::copy_file(GROUP_FIXTURES / "no-cpufreq" / "proc" / "modules", fs::path(prefix) / "proc" / "modules",
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(speed(withModule), "3500.000") << "the module removed later does not count";
  // The raw value is logged with the line feed read from the file, and 3500000 KHz / 1000 gives
  // the 3500.000 MHz below.
  EXPECT_TRUE(capture.Contains(debug, "Raw maximum CPU frequency value in KHz: 3500000\n"));
  EXPECT_TRUE(capture.Contains(debug, "Formatted CPU frequency value in MHz: 3500.000"));

  SystemPropertyGroup rebuilt(boost::posix_time::minutes(1), "System_Properties", "metrics", false);
  EXPECT_TRUE(capture.Contains(debug, "variable CPU frequency state: 0"));
  EXPECT_EQ(speed(rebuilt), "2499.998");
}

// The description asks for interval 0, high resolution and resource collection; the factory still
// builds one group with the 60000 ms default and resource collection off.
TEST(SystemPropertyGroup, FactoryBuildsItToSendAtStartupWithTheDefaultInterval) {
  TempDir temp;
  ScopedEnv fsPrefix("XKT_FS_PREFIX", BuildHost(temp, {QUOTED, SPEED, {}}));
  Common::DriverTools tools;
  // A high-resolution interval is set, so the single group asserted below shows the factory makes
  // no twin for this group.
  tools.SetHiResIntervalMS(5000);
  Common::Metrics::MetricGroupDescription description("System_Properties", "metrics", 0);
  description.SetHiRes(true);
  description.SetCollectResources(true);
  std::vector<Common::Metrics::MetricGroupDescription> descriptions{description};
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 1u) << "no high-resolution twin";
  ASSERT_NE(std::dynamic_pointer_cast<SystemPropertyGroup>(groups[0]), nullptr);
  EXPECT_EQ(groups[0]->GetName(), "System_Properties");
  EXPECT_EQ(groups[0]->GetStreamTopic(), "metrics");
  EXPECT_EQ(groups[0]->GetCollectionInterval(), boost::posix_time::milliseconds(60000)) << "0 means the default";
  EXPECT_FALSE(groups[0]->GetCollectResources());
  // Off the grid, yet due at once.
  TestSupport::ClockOverride clock(time_from_string("2024-03-05 10:00:17"));
  EXPECT_TRUE(groups[0]->IsTimeToSend());
}

// The host's own files, processor and page size and the production metadata
// endpoints, inside the tests' network namespace where no metadata service
// answers: a complete record, within seconds.
TEST(SystemPropertyGroup, RealHostCollectionEndsWithinSeconds) {
  // std::nullopt unsets XKT_FS_PREFIX, and no HostSeams is built, so the group reads the real
  // root, uname, CPUID and page size.
  ScopedEnv fsPrefix("XKT_FS_PREFIX", std::nullopt);
  SystemPropertyGroup group(boost::posix_time::minutes(1), "System_Properties", "metrics", false);
  const auto start = std::chrono::steady_clock::now();
  group.GatherStatistics();
  // The 10 s bound covers the metadata lookups that get no answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_EQ(group.GetMetrics().size(), 1u);
  const auto& properties = group.GetMetrics()[0].second.second;
  std::vector<std::string> names;
  for (const auto& property : properties) {
    names.push_back(property.m_name);
  }
  // The order is part of the check: the uname fields first, then the host properties, and new_data
  // last.
  const std::vector<std::string> expected = {
      "Domain_Name",       "Machine", "Release",   "System_Name", "Version", "Node_Name", "OS_Release",
      "Virtualization",    "Model",   "Type",      "Speed",       "Chips",   "Cores",     "Threads_Per_Core",
      "Logical_CPU_Count", "Memory",  "Page_Size", "new_data"};
  EXPECT_EQ(names, expected);
}

}  // namespace
