// The two groups over the mount table of process 1: disk space (whitelisted
// types, capacity and free bytes, totals) and the file system inventory.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/metrics/MetricGroupDescription.h"
#include "support/ClockOverride.h"
#include "support/FakeCapacity.h"
#include "support/GroupCycles.h"
#include "support/LogCapture.h"
#include "support/LongMountDirectory.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/MetricGroupFactory.h"
#include "system/linux/groups/DiskSpaceGroup.h"
#include "system/linux/groups/FileSystemGroup.h"
#include "system/linux/proc/MountIdentities.h"
#include "system/linux/utility/FileSystemCapacity.h"

using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using GroupTest::PropertyColumn;
using GroupTest::Record;
using GroupTest::RunCycle;
using nlohmann::json;
using System::Groups::DiskSpaceGroup;
using System::Groups::FileSystemGroup;
using TestSupport::ClockOverride;
using TestSupport::FakeCapacity;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The capacity deadline of the tests with slow or hung mounts: a query that
// the fake answers at once is in well within it even on a busy machine; a
// late one answers half of it again after it was asked.
constexpr std::chrono::milliseconds DEADLINE{1000};
constexpr std::chrono::milliseconds LATE{1500};

// The warning for a mount whose query missed the deadline.
std::string LateWarning(const std::string& path) {
  return "Unable to retrieve disk space stats for " + path + " within " + std::to_string(DEADLINE.count()) +
         " ms. It is skipped until its query returns.";
}

const fs::path MOUNTS = fs::path(DARNU_FIXTURES_DIR) / "groups" / "mounts" / "host" / "t0" / "proc" / "1" / "mounts";

// The fixture's mount table below a prefix, with a capacity answer for every
// mount directory it lists.
class MountHost {
 public:
  MountHost() : m_prefix("XKT_FS_PREFIX", m_root.str()) {
    fs::create_directories(m_root.path() / "proc" / "1");
    fs::copy_file(MOUNTS, Table());
    for (const auto& [directory, answer] : ANSWERS) {
      m_capacity.Set(Path(directory), answer);
    }
  }
  std::string Path(const std::string& directory) const { return m_root.str() + directory; }
  std::string Table() const { return (m_root.path() / "proc" / "1" / "mounts").string(); }
  void Write(const std::string& table) const { m_root.Write("proc/1/mounts", table); }
  // The mountinfo table beside the mount table (none unless written).
  void WriteMountInfo(const std::string& table) const { m_root.Write("proc/1/mountinfo", table); }
  FakeCapacity& Capacity() { return m_capacity; }

  // bsize, blocks, bfree, files
  static inline const std::map<std::string, FakeCapacity::Answer> ANSWERS = {
      {"/sys", {4096, 0, 0, 0}},         {"/proc", {4096, 0, 0, 0}},
      {"/dev", {4096, 0, 0, 2037906}},   {"/run", {4096, 409063, 409000, 2037906}},
      {"/", {4096, 1000, 250, 500}},     {"/boot/efi", {512, 100, 50, 0}},
      {"/var", {1024, 2000, 1000, 300}}, {"/srv/my data", {4096, 500, 100, 200}},
      {"/data", {512, 4000, 3000, 100}}};

 private:
  TempDir m_root;
  ScopedEnv m_prefix;
  FakeCapacity m_capacity;
};

json Space(const std::string& directory, const std::string& type, std::uint64_t total, std::uint64_t available,
           std::int64_t intervalMs = 0, const std::string& newData = "true") {
  return Record("Disk_Space_By_File_System", intervalMs, 60000,
                {{{"metricName", "Total"}, {"value", total}},
                 {{"metricName", "Available"}, {"value", available}},
                 {{"metricName", "Used"}, {"value", total - available}}},
                {{"Resource", directory}, {"File_System_Type", type}, {"new_data", newData}});
}
json SpaceSummary(double total, double available, std::int64_t intervalMs = 0, const std::string& newData = "true") {
  return Record("Disk_Space_Summary", intervalMs, 60000,
                {{{"metricName", "Total"}, {"value", total}},
                 {{"metricName", "Available"}, {"value", available}},
                 {{"metricName", "Used"}, {"value", total - available}}},
                {{"new_data", newData}});
}

// A disk space group as the factory builds it from a "Config" text.
std::shared_ptr<DiskSpaceGroup> FromConfig(const std::optional<std::string>& config, bool resources = true) {
  Common::Metrics::MetricGroupDescription description("Disk_Space", "metrics", 60000);
  description.SetCollectResources(resources);
  if (config) {
    description.SetOptionalConfig(*config);
  }
  std::vector<Common::Metrics::MetricGroupDescription> descriptions{description};
  Common::DriverTools tools;
  auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  EXPECT_EQ(groups.size(), 1u);
  return std::dynamic_pointer_cast<DiskSpaceGroup>(groups.at(0));
}

// Exposes the group's list of known resources.
class InspectedDiskSpace : public DiskSpaceGroup {
 public:
  using DiskSpaceGroup::DiskSpaceGroup;
  using DiskSpaceGroup::m_knownResources;
};

const char* const NO_MATCH = "DiskSpaceGroup whitelist did not match any disk types.";

}  // namespace

TEST(DiskSpaceGroup, WhitelistFromTheConfiguredText) {
  struct Case {
    const char* reason;
    std::string config;
    std::vector<std::string> resources;  // the records' "Resource" column, summary ""
  };
  const std::vector<std::string> ext = {"/", "/var", "/data", "/data", ""};
  const std::vector<Case> cases = {
      {"ext keeps ext3 and ext4; the directory listed twice is counted twice", "ext", ext},
      {"letter case is ignored", "EXT", ext},
      {"items are not trimmed: a blank before xfs matches nothing", " xfs", {""}},
      {"a trailing comma gives an empty item, which keeps every type",
       "ext,",
       {"/sys", "/proc", "/dev", "/run", "/", "/boot/efi", "/var", "/srv/my data", "/data", "/data", ""}},
      {"a doubled comma is one separator, not an empty item",
       "ext,,xfs",
       {"/", "/var", "/srv/my data", "/data", "/data", ""}},
      {"no text, no whitelist: nothing is kept", "", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    MountHost host;
    ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
    LogCapture log(Common::Logging::warning);
    const auto group = FromConfig(c.config);
    const auto cycle = RunCycle(*group, clock);
    EXPECT_TRUE(cycle.send);
    EXPECT_EQ(PropertyColumn(cycle.records, "Resource"), c.resources);
    const bool none = c.resources.size() == 1;
    EXPECT_EQ(log.Texts(Common::Logging::error),
              none ? std::vector<std::string>{NO_MATCH} : std::vector<std::string>{});
    if (none) {
      EXPECT_EQ(cycle.records, json::array({SpaceSummary(0, 0)})) << "a summary of zeros";
    }
  }
}

TEST(DiskSpaceGroup, RecordsOfBlockSizeTimesTotalAndFreeBlocks) {
  MountHost host;
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  const auto group = FromConfig("ext");
  const auto cycle = RunCycle(*group, clock);
  // f_bsize times f_blocks and f_bfree, not f_frsize or f_bavail.
  EXPECT_EQ(cycle.records, json::array({Space("/", "ext4", 4096000, 1024000), Space("/var", "ext3", 2048000, 1024000),
                                        Space("/data", "ext4", 2048000, 1536000),
                                        Space("/data", "ext4", 2048000, 1536000), SpaceSummary(10240000, 5120000)}))
      << cycle.records.dump(1);
}

TEST(DiskSpaceGroup, ResourcesOffSendsTotalsOfEveryKeptFileSystem) {
  MountHost host;
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  InspectedDiskSpace group(seconds(60), "Disk_Space", "metrics", false);
  group.AddWhitelistName("ext");
  const auto cycle = RunCycle(group, clock);
  EXPECT_EQ(cycle.records, json::array({SpaceSummary(10240000, 5120000)}));
  EXPECT_TRUE(group.m_knownResources.empty());
}

TEST(DiskSpaceGroup, IntervalsPerKeyAndFailedQueries) {
  MountHost host;
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  LogCapture log(Common::Logging::warning);
  DiskSpaceGroup group(seconds(60), "Disk_Space", "metrics", true);
  group.AddWhitelistName("ext");
  group.AddWhitelistName("xfs");
  const auto first = RunCycle(group, clock);
  for (const auto& record : first.records) {
    EXPECT_EQ(record["interval"], 0) << "every key's first collection";
  }

  // /var refused (warned once for the group's life), /srv/my data failing
  // otherwise (warned every cycle), for two cycles.
  host.Capacity().Set(host.Path("/var"), {0, 0, 0, 0, EACCES});
  host.Capacity().Set(host.Path("/srv/my data"), {0, 0, 0, 0, EIO});
  for (int i = 0; i < 2; ++i) {
    clock.Advance(minutes(1));
    const auto failing = RunCycle(group, clock);
    EXPECT_EQ(PropertyColumn(failing.records, "Resource"), (std::vector<std::string>{"/", "/data", "/data", ""}));
  }
  const std::string refused = "Unable to retrieve disk space stats for " + host.Path("/var") + " Error Number 13";
  const std::string failed = "Unable to retrieve disk space stats for " + host.Path("/srv/my data") + " Error Number 5";
  EXPECT_EQ(log.Texts(Common::Logging::warning), (std::vector<std::string>{refused, failed, failed}));

  // Back again: each record carries the time since its own last success.
  host.Capacity().Set(host.Path("/var"), MountHost::ANSWERS.at("/var"));
  clock.Advance(minutes(1));
  const auto back = RunCycle(group, clock);
  std::vector<std::pair<std::string, std::int64_t>> intervals;
  for (const auto& record : back.records) {
    intervals.emplace_back(PropertyColumn(json::array({record}), "Resource")[0], record["interval"]);
  }
  // The interval is kept per mount directory: the second entry of /data
  // follows the first within the same cycle.
  EXPECT_EQ(intervals, (std::vector<std::pair<std::string, std::int64_t>>{
                           {"/", 60000}, {"/var", 180000}, {"/data", 60000}, {"/data", 0}, {"", 60000}}));
}

TEST(DiskSpaceGroup, NewMountRaisesNewDataFromItsRecordOn) {
  MountHost host;
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  DiskSpaceGroup group(seconds(60), "Disk_Space", "metrics", true);
  group.AddWhitelistName("ext");
  host.Write("/dev/sda1 / ext4 rw 0 0\n/dev/sdc1 /data ext4 rw 0 0\n");
  RunCycle(group, clock);
  clock.Advance(minutes(1));
  RunCycle(group, clock);  // same hour, nothing new: all "false" from here
  clock.Advance(minutes(1));
  host.Write("/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /var ext3 rw 0 0\n/dev/sdc1 /data ext4 rw 0 0\n");
  const auto cycle = RunCycle(group, clock);
  EXPECT_EQ(PropertyColumn(cycle.records, "new_data"), (std::vector<std::string>{"false", "true", "true", "true"}));
}

TEST(DiskSpaceGroup, UnopenableMountTable) {
  MountHost host;
  fs::remove(host.Table());
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  LogCapture log(Common::Logging::warning);
  DiskSpaceGroup group(seconds(60), "Disk_Space", "metrics", true);
  group.AddWhitelistName("");
  const auto cycle = RunCycle(group, clock);
  EXPECT_EQ(cycle.records, json::array());
  EXPECT_EQ(log.Texts(Common::Logging::error),
            std::vector<std::string>{"Unable to open " + host.Table() + ". Disk Space metrics will not be collected."});
}

namespace {

json Inventory(const std::string& mountPoint, const std::string& device, const std::string& type,
               const FakeCapacity::Answer& a, std::int64_t intervalMs = 0, const std::string& newData = "true") {
  return Record("File_System_Inventory", intervalMs, 60000,
                {{{"metricName", "Block_Size"}, {"value", a.bsize}},
                 {{"metricName", "Total_Blocks"}, {"value", a.blocks}},
                 {{"metricName", "Total_Files"}, {"value", a.files}},
                 {{"metricName", "Total_Size"}, {"value", a.bsize * a.blocks}}},
                {{"Resource", mountPoint}, {"Mount_Device", device}, {"Type", type}, {"new_data", newData}});
}
// Every captured line but the prefix helper's own note of XKT_FS_PREFIX.
std::vector<std::string> GroupLines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& text : log.AllTexts()) {
    if (text.rfind("Environment variable 'XKT_FS_PREFIX'", 0) != 0) {
      lines.push_back(text);
    }
  }
  return lines;
}

json Trailer(std::int64_t intervalMs = 0, const std::string& newData = "true") {
  return Record("File_System_Inventory", intervalMs, 60000, json::array(), {{"new_data", newData}});
}

}  // namespace

TEST(FileSystemGroup, EveryPathDeviceThenTheTrailer) {
  MountHost host;
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  LogCapture log(Common::Logging::fine);
  FileSystemGroup group(seconds(60), "File_System_Inventory", "metrics", false);
  const auto first = RunCycle(group, clock);
  EXPECT_TRUE(first.send);
  const auto& a = MountHost::ANSWERS;
  // The escaped mount point is decoded before the query and in the record.
  EXPECT_EQ(first.records, json::array({Inventory("/", "/dev/sda1", "ext4", a.at("/")),
                                        Inventory("/boot/efi", "/dev/sda15", "vfat", a.at("/boot/efi")),
                                        Inventory("/var", "/dev/sdb1", "ext3", a.at("/var")),
                                        Inventory("/srv/my data", "/dev/mapper/vg0-data", "xfs", a.at("/srv/my data")),
                                        Inventory("/data", "/dev/sdc1", "ext4", a.at("/data")),
                                        Inventory("/data", "/dev/sdc1", "ext4", a.at("/data")), Trailer()}))
      << first.records.dump(1);
  EXPECT_EQ(GroupLines(log), std::vector<std::string>{}) << "the group logs nothing";

  clock.Advance(minutes(1));
  const auto second = RunCycle(group, clock);
  for (const auto& record : second.records) {
    EXPECT_EQ(record["interval"], 60000);
  }
}

TEST(FileSystemGroup, FailedQueryIsSilentAndLeavesNoKnownResource) {
  MountHost host;
  host.Write("/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\ntmpfs /run tmpfs rw 0 0\n/dev/sdb1 /var ext3 rw 0 0\n");
  host.Capacity().Set(host.Path("/var"), {0, 0, 0, 0, EACCES});
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  LogCapture log(Common::Logging::fine);
  FileSystemGroup group(seconds(60), "File_System_Inventory", "metrics", false);
  const auto& a = MountHost::ANSWERS;
  EXPECT_EQ(RunCycle(group, clock).records, json::array({Inventory("/", "/dev/sda1", "ext4", a.at("/")), Trailer()}))
      << "proc and tmpfs are no path devices; /var cannot be queried";
  EXPECT_EQ(GroupLines(log), std::vector<std::string>{});

  clock.Advance(minutes(1));
  RunCycle(group, clock);  // same hour: nothing new
  host.Capacity().Set(host.Path("/var"), a.at("/var"));
  clock.Advance(minutes(1));
  EXPECT_EQ(PropertyColumn(RunCycle(group, clock).records, "new_data"),
            (std::vector<std::string>{"false", "true", "true"}))
      << "/var is new when first reported";
}

TEST(FileSystemGroup, UnreadableMountTableGivesTheTrailerOnly) {
  MountHost host;
  fs::remove(host.Table());
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  FileSystemGroup group(seconds(60), "File_System_Inventory", "metrics", false);
  EXPECT_EQ(RunCycle(group, clock).records, json::array({Trailer()}));
}

// The real host: process 1's mount table and the real capacity query.
TEST(MountGroups, RealHostRootFileSystem) {
  ScopedEnv prefix("XKT_FS_PREFIX", std::nullopt);
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  DiskSpaceGroup space(seconds(60), "Disk_Space", "metrics", true);
  space.AddWhitelistName("");
  FileSystemGroup inventory(seconds(60), "File_System_Inventory", "metrics", false);
  const auto spaceRecords = RunCycle(space, clock).records;
  const auto inventoryRecords = RunCycle(inventory, clock).records;

  std::optional<std::uint64_t> rootTotal;
  for (const auto& record : spaceRecords) {
    if (PropertyColumn(json::array({record}), "Resource")[0] == "/") {
      const auto& m = record["metrics"];
      rootTotal = m[0]["value"].get<std::uint64_t>();
      EXPECT_GT(*rootTotal, 0u);
      EXPECT_EQ(*rootTotal, m[1]["value"].get<std::uint64_t>() + m[2]["value"].get<std::uint64_t>());
    }
  }
  ASSERT_TRUE(rootTotal.has_value()) << spaceRecords.dump(1);
  const auto& summary = spaceRecords.back()["metrics"];
  EXPECT_DOUBLE_EQ(summary[0]["value"].get<double>(),
                   summary[1]["value"].get<double>() + summary[2]["value"].get<double>());

  // The root device may be no path (an overlay in a container); when it is
  // one, the inventory's size is the same product.
  for (const auto& record : inventoryRecords) {
    if (PropertyColumn(json::array({record}), "Resource")[0] == "/") {
      const auto& m = record["metrics"];
      EXPECT_EQ(m[3]["value"].get<std::uint64_t>(),
                m[0]["value"].get<std::uint64_t>() * m[1]["value"].get<std::uint64_t>());
      EXPECT_EQ(m[3]["value"].get<std::uint64_t>(), *rootTotal);
    }
  }
}

namespace {

// Exposes every structure the disk space group keeps per mount directory.
class InspectedSpaceState : public DiskSpaceGroup {
 public:
  using DiskSpaceGroup::DiskSpaceGroup;
  using DiskSpaceGroup::m_knownResources;
  using DiskSpaceGroup::m_lastCollection;
  using DiskSpaceGroup::m_unreadableFileSystems;
};
class InspectedInventory : public FileSystemGroup {
 public:
  using FileSystemGroup::FileSystemGroup;
  using FileSystemGroup::m_knownResources;
};

std::vector<std::string> Sorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return values;
}
std::vector<std::string> Keys(const std::map<std::string, boost::posix_time::ptime>& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) {
    keys.push_back(entry.first);
  }
  return keys;
}

}  // namespace

// A container node: every cycle some mounts go and others come. What the
// groups keep per mount follows the table: after 10,000 mounts that came and
// went it holds only what is mounted now, and a mount that comes back is new
// again.
TEST(MountGroups, MountChurnKeepsOnlyWhatIsMounted) {
  MountHost host;
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  LogCapture log(Common::Logging::warning);
  InspectedSpaceState space(seconds(60), "Disk_Space", "metrics", true);
  space.AddWhitelistName("");
  InspectedInventory inventory(seconds(60), "File_System_Inventory", "metrics", false);

  constexpr int CYCLES = 10000;
  for (int i = 0; i < CYCLES; ++i) {
    // Each cycle: the root, an overlay that answers and a volume that
    // refuses (kept in the "unreadable" list while mounted).
    const std::string overlay = "/var/lib/containers/overlay/" + std::to_string(i);
    const std::string volume = "/var/lib/kubelet/pods/" + std::to_string(i) + "/volume";
    host.Capacity().Set(host.Path(overlay), {4096, 100, 50, 10});
    host.Capacity().Set(host.Path(volume), {0, 0, 0, 0, EACCES});
    host.Write("/dev/sda1 / ext4 rw 0 0\n/dev/overlay" + std::to_string(i) + " " + overlay +
               " overlay rw 0 0\n/dev/vol " + volume + " ext4 rw 0 0\n");
    RunCycle(space, clock);
    RunCycle(inventory, clock);
    clock.Advance(minutes(1));

    // Checked every cycle: the size never grows past the current mounts.
    ASSERT_EQ(space.m_knownResources.size(), 2u) << "cycle " << i;
    ASSERT_EQ(space.m_lastCollection.size(), 3u) << "cycle " << i;
    ASSERT_EQ(space.m_unreadableFileSystems.size(), 1u) << "cycle " << i;
    ASSERT_EQ(inventory.m_knownResources.size(), 2u) << "cycle " << i;
  }
  const std::string last = std::to_string(CYCLES - 1);
  EXPECT_EQ(Sorted(space.m_knownResources), (std::vector<std::string>{"/", "/var/lib/containers/overlay/" + last}));
  EXPECT_EQ(Keys(space.m_lastCollection),
            (std::vector<std::string>{"/", "/var/lib/containers/overlay/" + last, "properties"}));
  EXPECT_EQ(space.m_unreadableFileSystems,
            std::vector<std::string>{host.Path("/var/lib/kubelet/pods/" + last + "/volume")});
  EXPECT_EQ(log.Texts(Common::Logging::warning).size(), static_cast<std::size_t>(CYCLES))
      << "each refusing volume is a new mount: warned once each";

  // The first overlay returns: new again, with a fresh interval; the one
  // that was just there is gone.
  host.Write("/dev/sda1 / ext4 rw 0 0\n/dev/overlay0 /var/lib/containers/overlay/0 overlay rw 0 0\n");
  const auto records = RunCycle(space, clock).records;
  EXPECT_EQ(PropertyColumn(records, "Resource"), (std::vector<std::string>{"/", "/var/lib/containers/overlay/0", ""}));
  EXPECT_EQ(PropertyColumn(records, "new_data"), (std::vector<std::string>{"false", "true", "true"}));
  EXPECT_EQ(records[1]["interval"], 0);
  EXPECT_EQ(PropertyColumn(RunCycle(inventory, clock).records, "new_data"),
            (std::vector<std::string>{"false", "true", "true"}));
}

// File systems that report figures no disk has: more free than total blocks
// (some network and FUSE file systems), and counts whose byte products do not
// fit in 64 bits.
TEST(MountGroups, ImpossibleCapacityFigures) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* reason;
    FakeCapacity::Answer answer;
    std::uint64_t total, available, used, size;
  };
  const std::vector<Case> cases = {
      {"more free than total blocks: nothing is used", {4096, 100, 150, 7}, 409600, 614400, 0, 409600},
      {"block count near 2^64: the products saturate", {4096, MAX - 5, 1, 7}, MAX, 4096, MAX - 4096, MAX},
      {"free count near 2^64 too: both saturate, nothing is used", {4096, MAX - 5, MAX - 6, 7}, MAX, MAX, 0, MAX},
      {"the largest product that fits is exact", {1, MAX, 0, 7}, MAX, 0, MAX, MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    MountHost host;
    host.Write("/dev/fuse0 /odd fuse.odd rw 0 0\n");
    host.Capacity().Set(host.Path("/odd"), c.answer);
    ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
    DiskSpaceGroup space(seconds(60), "Disk_Space", "metrics", true);
    space.AddWhitelistName("");
    const auto records = RunCycle(space, clock).records;
    ASSERT_EQ(records.size(), 2u) << records.dump(1);
    const auto& m = records[0]["metrics"];
    EXPECT_EQ(m[0]["value"].get<std::uint64_t>(), c.total);
    EXPECT_EQ(m[1]["value"].get<std::uint64_t>(), c.available);
    EXPECT_EQ(m[2]["value"].get<std::uint64_t>(), c.used);
    EXPECT_DOUBLE_EQ(records[1]["metrics"][2]["value"].get<double>(), static_cast<double>(c.used));

    FileSystemGroup inventory(seconds(60), "File_System_Inventory", "metrics", false);
    const auto inventoryRecords = RunCycle(inventory, clock).records;
    ASSERT_EQ(inventoryRecords.size(), 2u) << inventoryRecords.dump(1);
    EXPECT_EQ(inventoryRecords[0]["metrics"][3]["value"].get<std::uint64_t>(), c.size);
  }
}

// A mount whose capacity query never returns (a dead NFS server, a hung FUSE
// daemon): the cycle waits for it only up to the deadline, reports the other
// mounts, warns once, and does not ask that mount again, in this or in a new
// group, until the query that hangs has returned.
TEST(MountGroups, CapacityQueryThatNeverAnswers) {
  using namespace std::chrono_literals;
  MountHost host;
  host.Write("/dev/sda1 / ext4 rw 0 0\n/dev/fuse0 /hung fuse.hung rw 0 0\n/dev/sdc1 /data ext4 rw 0 0\n");
  const std::string hung = host.Path("/hung");
  host.Capacity().Set(hung, {4096, 10, 5, 1});
  host.Capacity().Hold(hung);
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  LogCapture log(Common::Logging::warning);
  const std::string late = LateWarning(hung);

  // Two groups, as a reconfiguration leaves them: the old one and its
  // replacement.
  for (int generation = 0; generation < 2; ++generation) {
    SCOPED_TRACE(generation == 0 ? "the first group" : "a new group after a reconfiguration");
    DiskSpaceGroup space(seconds(60), "Disk_Space", "metrics", true);
    space.AddWhitelistName("");
    space.SetCapacityQueryDeadline(DEADLINE);
    FileSystemGroup inventory(seconds(60), "File_System_Inventory", "metrics", false);
    inventory.SetCapacityQueryDeadline(DEADLINE);
    for (int cycle = 0; cycle < 2; ++cycle) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(PropertyColumn(RunCycle(space, clock).records, "Resource"),
                (std::vector<std::string>{"/", "/data", ""}));
      EXPECT_EQ(PropertyColumn(RunCycle(inventory, clock).records, "Resource"),
                (std::vector<std::string>{"/", "/data", ""}));
      const auto took = std::chrono::steady_clock::now() - started;
      if (generation == 0 && cycle == 0) {
        EXPECT_GE(took, DEADLINE) << "the first cycle waits for the deadline";
      } else {
        EXPECT_LT(took, DEADLINE) << "later cycles do not wait for it again";
      }
      clock.Advance(minutes(1));
    }
  }
  // The query runs on a worker of its own: it has reached the file system
  // some time after the cycle that started it.
  ASSERT_TRUE(TestSupport::WaitFor([&] { return host.Capacity().QueryCount(hung) >= 1; }, 10s));
  EXPECT_EQ(host.Capacity().QueryCount(hung), 1u) << "one query for the whole process";
  EXPECT_EQ(log.Texts(Common::Logging::warning), std::vector<std::string>{late});
  // A query that has answered leaves the running ones just after its answer
  // is out; only the hung one stays.
  EXPECT_TRUE(TestSupport::WaitFor([] { return System::Utility::RunningCapacityQueryCount() == 1; }, 10s));

  // It answers at last: asked again and reported from the next cycle on.
  host.Capacity().Release(hung);
  ASSERT_TRUE(TestSupport::WaitFor([] { return System::Utility::RunningCapacityQueryCount() == 0; }, 10s));
  DiskSpaceGroup space(seconds(60), "Disk_Space", "metrics", true);
  space.AddWhitelistName("");
  EXPECT_EQ(PropertyColumn(RunCycle(space, clock).records, "Resource"),
            (std::vector<std::string>{"/", "/hung", "/data", ""}));
  EXPECT_EQ(host.Capacity().QueryCount(hung), 2u);
}

// Mount table lines as the kernel writes them, of any length: a mount
// directory of 4,000 bytes with escaped blanks makes a line far longer than
// any fixed line buffer, and it is read whole.
TEST(DiskSpaceGroup, MountTableLinesOfAnyLength) {
  const std::string longDirectory = TestSupport::LongMountDirectory();
  const std::string escaped = TestSupport::MountTableEscaped(longDirectory);
  ASSERT_EQ(System::Proc::DecodeMountField(escaped), longDirectory);
  ASSERT_EQ(longDirectory.size(), 4000u);

  struct Case {
    const char* reason;
    std::string text;
    std::vector<std::vector<std::string>> entries;  // device, directory, type
  };
  const std::vector<Case> cases = {
      {"a line of 15 KB is one entry",
       "/dev/sda1 / ext4 rw 0 0\n/dev/long " + escaped + " ext4 rw 0 0\n/dev/sdc1 /data ext4 rw 0 0\n",
       {{"/dev/sda1", "/", "ext4"}, {"/dev/long", longDirectory, "ext4"}, {"/dev/sdc1", "/data", "ext4"}}},
      {"tabs and runs of blanks separate fields; the last line needs no line feed",
       "tmpfs\t/run  tmpfs rw 0 0\n  /dev/sda1 /\text4",
       {{"tmpfs", "/run", "tmpfs"}, {"/dev/sda1", "/", "ext4"}}},
      {"blank lines and comment lines are skipped",
       "\n   \n# a comment\n/dev/sda1 / ext4 rw 0 0\n",
       {{"/dev/sda1", "/", "ext4"}}},
      {"missing fields are empty", "/dev/sda1 /\nnone\n", {{"/dev/sda1", "/", ""}, {"none", "", ""}}},
      {"the device and type are decoded too",
       "my\\040disk /a\\011b my\\134type rw 0 0\n",
       {{"my disk", "/a\tb", "my\\type"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::vector<std::string>> entries;
    for (const auto& entry : System::Groups::ParseMountTable(c.text)) {
      entries.push_back({entry.device, entry.directory, entry.type});
    }
    EXPECT_EQ(entries, c.entries);
  }

  // And through the group: the long directory is queried and reported.
  MountHost host;
  host.Write(cases[0].text);
  host.Capacity().Set(host.Path(longDirectory), {4096, 10, 5, 1});
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  DiskSpaceGroup space(seconds(60), "Disk_Space", "metrics", true);
  space.AddWhitelistName("ext");
  EXPECT_EQ(PropertyColumn(RunCycle(space, clock).records, "Resource"),
            (std::vector<std::string>{"/", longDirectory, "/data", ""}));
}

namespace {

class InspectedSpaceQueries : public DiskSpaceGroup {
 public:
  using DiskSpaceGroup::DiskSpaceGroup;
  using DiskSpaceGroup::m_capacityQueries;
};
class InspectedInventoryQueries : public FileSystemGroup {
 public:
  using FileSystemGroup::FileSystemGroup;
  using FileSystemGroup::m_capacityQueries;
};

// Both groups, every mount kept, with a short capacity deadline.
struct MountGroupPair {
  explicit MountGroupPair(std::chrono::milliseconds deadline)
      : space(seconds(60), "Disk_Space", "metrics", true),
        inventory(seconds(60), "File_System_Inventory", "metrics", false) {
    space.AddWhitelistName("");
    space.SetCapacityQueryDeadline(deadline);
    inventory.SetCapacityQueryDeadline(deadline);
  }
  // One cycle of each group: their "Resource" columns and how long the
  // two took.
  struct Cycle {
    std::vector<std::string> space, inventory;
    std::chrono::steady_clock::duration took;
    json spaceSummary;
  };
  Cycle Run(ClockOverride& clock) {
    const auto started = std::chrono::steady_clock::now();
    Cycle cycle;
    const auto spaceRecords = RunCycle(space, clock).records;
    cycle.space = PropertyColumn(spaceRecords, "Resource");
    cycle.spaceSummary = spaceRecords.empty() ? json() : spaceRecords.back();
    cycle.inventory = PropertyColumn(RunCycle(inventory, clock).records, "Resource");
    cycle.took = std::chrono::steady_clock::now() - started;
    clock.Advance(minutes(1));
    return cycle;
  }
  InspectedSpaceQueries space;
  InspectedInventoryQueries inventory;
};

bool NoQueryRunning() {
  return TestSupport::WaitFor([] { return System::Utility::RunningCapacityQueryCount() == 0; },
                              std::chrono::seconds(10));
}

}  // namespace

// The mount table opens but cannot be read in one cycle (a directory in the
// file's place): that cycle lists nothing, and nothing kept per mount is
// forgotten, so the next cycle is the one a run without the failure gives.
// Only the disk space intervals differ: each mount's counts from its last
// success, two minutes back.
TEST(MountGroups, UnreadableMountTableForgetsNothing) {
  const auto run = [](bool failing) {
    MountHost host;
    ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
    DiskSpaceGroup space(seconds(60), "Disk_Space", "metrics", true);
    space.AddWhitelistName("ext");
    FileSystemGroup inventory(seconds(60), "File_System_Inventory", "metrics", false);
    RunCycle(space, clock);
    RunCycle(inventory, clock);
    clock.Advance(minutes(1));
    const std::string saved = TestSupport::ReadFile(host.Table());
    if (failing) {
      fs::remove(host.Table());
      fs::create_directory(host.Table());
    }
    RunCycle(space, clock);
    RunCycle(inventory, clock);
    if (failing) {
      fs::remove(host.Table());
      host.Write(saved);
    }
    clock.Advance(minutes(1));
    return std::make_pair(RunCycle(space, clock).records, RunCycle(inventory, clock).records);
  };
  const auto [space, inventory] = run(false);
  auto [spaceAfterFailure, inventoryAfterFailure] = run(true);
  EXPECT_EQ(inventoryAfterFailure, inventory) << inventoryAfterFailure.dump(1);
  ASSERT_EQ(spaceAfterFailure.size(), space.size()) << spaceAfterFailure.dump(1);
  for (std::size_t i = 0; i + 1 < spaceAfterFailure.size(); ++i) {
    // (the second entry of /data follows the first within its cycle)
    EXPECT_EQ(spaceAfterFailure[i]["interval"], space[i]["interval"] == 0 ? 0 : 120000) << spaceAfterFailure[i].dump();
    spaceAfterFailure[i]["interval"] = space[i]["interval"];
  }
  EXPECT_EQ(spaceAfterFailure, space) << spaceAfterFailure.dump(1);
  EXPECT_EQ(PropertyColumn(space, "new_data"), (std::vector<std::string>{"false", "false", "false", "false", "false"}));

  // A mount that answers late: its answer, come back after the cycle that
  // waited for it in vain, is kept across the cycle whose table cannot be
  // read, which asks nothing. The next cycle reports that kept answer; had
  // it been thrown away, that cycle would ask again, wait in vain and warn a
  // second time.
  using namespace std::chrono_literals;
  MountHost host;
  host.Write("/dev/sda1 / ext4 rw 0 0\n/dev/fuse0 /late fuse.late rw 0 0\n");
  const std::string late = host.Path("/late");
  host.Capacity().Set(late, {4096, 10, 5, 1});
  host.Capacity().Delay(late, LATE);
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  LogCapture log(Common::Logging::warning);
  MountGroupPair groups(DEADLINE);
  const auto waitedInVain = groups.Run(clock);
  EXPECT_EQ(waitedInVain.space, (std::vector<std::string>{"/", ""}));
  EXPECT_EQ(waitedInVain.inventory, (std::vector<std::string>{"/", ""}));
  ASSERT_TRUE(NoQueryRunning()) << "the late answer is in";

  const std::string saved = TestSupport::ReadFile(host.Table());
  fs::remove(host.Table());
  fs::create_directory(host.Table());
  const auto unreadable = groups.Run(clock);
  EXPECT_EQ(unreadable.space, std::vector<std::string>{""});
  EXPECT_EQ(unreadable.inventory, std::vector<std::string>{""});
  EXPECT_EQ(groups.space.m_capacityQueries.KeptCount(), 1u);
  EXPECT_EQ(groups.inventory.m_capacityQueries.KeptCount(), 1u);
  EXPECT_EQ(host.Capacity().QueryCount(late), 1u) << "no second query";
  fs::remove(host.Table());
  host.Write(saved);

  const auto readableAgain = groups.Run(clock);
  EXPECT_EQ(readableAgain.space, (std::vector<std::string>{"/", "/late", ""})) << "from the kept answer";
  EXPECT_EQ(readableAgain.inventory, (std::vector<std::string>{"/", "/late", ""}));
  EXPECT_EQ(log.Texts(Common::Logging::warning).size(), 1u) << "warned once, when it was late";
  // The kept answer starts the next cycle's query, which nobody waits for.
  ASSERT_TRUE(NoQueryRunning());
  EXPECT_EQ(host.Capacity().QueryCount(late), 2u);
}

// A file system that answers, but only after the deadline (a network file
// system on a loaded server): the cycle that waited for it in vain reports it
// the next time, from that late answer, while the next query runs without
// anyone waiting for it. So it is reported in every cycle from the second
// on, no cycle waits again, and it is warned about once while it stays slow.
// Once it has been quick again, a slow spell warns again.
TEST(MountGroups, SlowFileSystemIsReportedFromItsLateAnswer) {
  using namespace std::chrono_literals;
  MountHost host;
  host.Write("/dev/sda1 / ext4 rw 0 0\n/dev/fuse0 /slow fuse.slow rw 0 0\n/dev/sdc1 /data ext4 rw 0 0\n");
  const std::string slow = host.Path("/slow");
  host.Capacity().Set(slow, {4096, 10, 5, 1});
  host.Capacity().Delay(slow, LATE);
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  LogCapture log(Common::Logging::warning);
  const std::string late = LateWarning(slow);
  const std::vector<std::string> without = {"/", "/data", ""};
  const std::vector<std::string> with = {"/", "/slow", "/data", ""};
  MountGroupPair groups(DEADLINE);

  const auto first = groups.Run(clock);
  EXPECT_EQ(first.space, without);
  EXPECT_EQ(first.inventory, without);
  EXPECT_GE(first.took, DEADLINE);
  for (int cycle = 2; cycle <= 10; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    // A minute between cycles: the late answer is in by now.
    ASSERT_TRUE(NoQueryRunning());
    const auto later = groups.Run(clock);
    EXPECT_EQ(later.space, with);
    EXPECT_EQ(later.inventory, with);
    EXPECT_LT(later.took, DEADLINE) << "no cycle waits for the slow file system again";
  }
  // The last cycle's query runs on without anyone waiting for it: it has
  // asked the file system once it is no longer running.
  ASSERT_TRUE(NoQueryRunning());
  EXPECT_EQ(host.Capacity().QueryCount(slow), 10u) << "one query per cycle, shared by the two groups";
  EXPECT_EQ(log.Texts(Common::Logging::warning), std::vector<std::string>{late});

  // Quick again: the next cycle still reports the last slow answer, but the
  // query it starts answers at once, so the cycle after asks and waits as
  // usual ...
  host.Capacity().Delay(slow, 0ms);
  EXPECT_EQ(groups.Run(clock).space, with);
  ASSERT_TRUE(NoQueryRunning());
  EXPECT_EQ(groups.Run(clock).space, with);
  EXPECT_EQ(groups.space.m_capacityQueries.KeptCount(), 0u) << "nothing kept for a quick file system";
  // ... and a new slow spell is warned about again.
  host.Capacity().Delay(slow, LATE);
  EXPECT_EQ(groups.Run(clock).space, without);
  ASSERT_TRUE(NoQueryRunning());
  EXPECT_EQ(groups.Run(clock).space, with);
  EXPECT_EQ(log.Texts(Common::Logging::warning), (std::vector<std::string>{late, late}));
}

// A mount that hangs is lazily unmounted and a healthy file system mounted at
// its directory: the new one is asked and reported in the very cycle the
// table lists it, and in every cycle from then on, while the hung query stays
// alone. Mounted again the same way (a network block device whose server
// hung: the operator's "umount -l", then "mount" of the same device once it
// is served again), the mount table lists the same device text at the same
// directory, and only the kernel's mount ID in the mountinfo table beside it
// tells the new mount from the hung one (the device number is the same too).
TEST(MountGroups, NewMountAtTheDirectoryOfAHungOne) {
  using namespace std::chrono_literals;
  struct Case {
    const char* reason;
    std::string table;  // before and after, with the mountinfo table when it is written
    std::string tableAfter;
    std::string mountInfo;
    std::string mountInfoAfter;
  };
  const Case cases[] = {
      {"another device", "/dev/sda1 / ext4 rw 0 0\n/dev/fuse0 /mnt/share fuse.sshfs rw 0 0\n",
       "/dev/sda1 / ext4 rw 0 0\n/dev/sdd1 /mnt/share ext4 rw 0 0\n", "", ""},
      {"the same device, told apart by its mount ID", "/dev/sda1 / ext4 rw 0 0\n/dev/nbd0 /mnt/share ext4 rw 0 0\n",
       "/dev/sda1 / ext4 rw 0 0\n/dev/nbd0 /mnt/share ext4 rw 0 0\n",
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 29 43:0 / /mnt/share rw - ext4 /dev/nbd0 rw\n",
       // The hung mount has left the mountinfo table.
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n52 29 43:0 / /mnt/share rw - ext4 /dev/nbd0 rw\n"},
      // "mount --move": statvfs reaches the moved mount, which lies on the
      // hung one, while the mountinfo table keeps listing it where it was
      // (mounted first elsewhere, so with an older ID), ahead of the hung one.
      // Both entries are reported from the moved mount.
      {"a healthy file system moved onto it, listed before it",
       "/dev/sda1 / ext4 rw 0 0\n/dev/fuse0 /mnt/share fuse.hung rw 0 0\n",
       "/dev/sda1 / ext4 rw 0 0\n/dev/sdd1 /mnt/share ext4 rw 0 0\n/dev/fuse0 /mnt/share fuse.hung rw 0 0\n",
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 29 0:50 / /mnt/share rw - fuse.hung /dev/fuse0 rw\n",
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n35 40 8:49 / /mnt/share rw - ext4 /dev/sdd1 rw\n"
       "40 29 0:50 / /mnt/share rw - fuse.hung /dev/fuse0 rw\n"},
      // The mountinfo table cannot say which mount is reached there (two
      // side by side on the root's mount), before or after: the mount IDs
      // listed there tell the two apart.
      {"a healthy file system mounted where the table cannot say",
       "/dev/sda1 / ext4 rw 0 0\n/dev/fuse0 /mnt/share fuse.hung rw 0 0\n/dev/fuse1 /mnt/share fuse.hung rw 0 0\n",
       "/dev/sda1 / ext4 rw 0 0\n/dev/fuse0 /mnt/share fuse.hung rw 0 0\n/dev/fuse1 /mnt/share fuse.hung rw 0 0\n"
       "/dev/sdd1 /mnt/share ext4 rw 0 0\n",
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 29 0:50 / /mnt/share rw - fuse.hung /dev/fuse0 rw\n"
       "41 29 0:51 / /mnt/share rw - fuse.hung /dev/fuse1 rw\n",
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 29 0:50 / /mnt/share rw - fuse.hung /dev/fuse0 rw\n"
       "41 29 0:51 / /mnt/share rw - fuse.hung /dev/fuse1 rw\n52 41 8:49 / /mnt/share rw - ext4 /dev/sdd1 rw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    MountHost host;
    host.Write(c.table);
    if (!c.mountInfo.empty()) {
      host.WriteMountInfo(c.mountInfo);
    }
    const std::string share = host.Path("/mnt/share");
    host.Capacity().Set(share, {4096, 10, 5, 1});
    host.Capacity().HoldNext(share);
    ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
    LogCapture log(Common::Logging::warning);
    MountGroupPair groups(DEADLINE);

    for (int cycle = 0; cycle < 2; ++cycle) {
      const auto hung = groups.Run(clock);
      EXPECT_EQ(hung.space, (std::vector<std::string>{"/", ""}));
      EXPECT_EQ(hung.inventory, (std::vector<std::string>{"/", ""}));
      // Its worker has taken the held query to the file system (and no query
      // of the new mount can be the one held).
      ASSERT_TRUE(TestSupport::WaitFor([&] { return host.Capacity().QueryCount(share) == 1; }, 10s))
          << "one query, held in the file system";
    }
    host.Write(c.tableAfter);
    if (!c.mountInfoAfter.empty()) {
      host.WriteMountInfo(c.mountInfoAfter);
    }
    for (int cycle = 0; cycle < 3; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle) + " after the new mount");
      const auto remounted = groups.Run(clock);
      // Every entry the table lists there, from the new mount.
      std::vector<std::string> expected = {"/"};
      for (std::size_t at = c.tableAfter.find(" /mnt/share "); at != std::string::npos;
           at = c.tableAfter.find(" /mnt/share ", at + 1)) {
        expected.push_back("/mnt/share");
      }
      expected.push_back("");
      EXPECT_EQ(remounted.space, expected);
      EXPECT_EQ(remounted.inventory, expected);
      EXPECT_LT(remounted.took, DEADLINE);
    }
    EXPECT_EQ(host.Capacity().QueryCount(share), 7u) << "the hung query, then one per group and cycle";
    EXPECT_TRUE(TestSupport::WaitFor([] { return System::Utility::RunningCapacityQueryCount() == 1; }, 10s))
        << "the hung query stays alone";
    EXPECT_EQ(log.Texts(Common::Logging::warning).size(), 1u) << "the hung mount, once";
    EXPECT_EQ(groups.space.m_capacityQueries.KeptCount(), 0u) << "the unmounted one is let go";
    EXPECT_EQ(groups.inventory.m_capacityQueries.KeptCount(), 0u);
    host.Capacity().Release(share);
    EXPECT_TRUE(TestSupport::WaitFor([] { return System::Utility::RunningCapacityQueryCount() == 0; }, 10s))
        << "the released query ends before the next case";
  }
}

// A mount script run again and again leaves dead FUSE file systems mounted
// one over the other at one directory. statvfs on the directory reaches only
// the mount on top, so every entry listed there shares that mount's query:
// however many are stacked, and whatever lies below the top, the first cycle
// waits for one deadline, one worker is stuck in the file system, one
// warning names the directory, and later cycles do not wait. A healthy file
// system mounted on top is asked at once, for every entry at the directory.
TEST(MountGroups, StackedMountsShareTheQueryOfTheOneOnTop) {
  using namespace std::chrono_literals;
  using Mounts = std::vector<std::pair<std::string, std::string>>;  // device, type; the last on top
  struct Stack {
    const char* reason;
    Mounts mounts;
  };
  const Stack stacks[] = {
      {"six identical entries", Mounts(6, {"/dev/fuse0", "fuse.stack"})},
      {"other devices and types below the one on top",
       {{"/dev/sdd1", "ext4"},
        {"/dev/nbd0", "xfs"},
        {"/dev/fuse1", "fuse.other"},
        {"/dev/fuse0", "fuse.stack"},
        {"/dev/fuse0", "fuse.stack"},
        {"/dev/fuse0", "fuse.stack"}}},
  };
  struct Group {
    const char* name;
    std::function<std::unique_ptr<Common::Metrics::MetricGroup>()> make;
  };
  const Group groups[] = {
      {"Disk_Space",
       [] {
         auto space = std::make_unique<DiskSpaceGroup>(seconds(60), "Disk_Space", "metrics", true);
         space->AddWhitelistName("");
         space->SetCapacityQueryDeadline(DEADLINE);
         return std::unique_ptr<Common::Metrics::MetricGroup>(std::move(space));
       }},
      {"File_System_Inventory",
       [] {
         auto inventory = std::make_unique<FileSystemGroup>(seconds(60), "File_System_Inventory", "metrics", false);
         inventory->SetCapacityQueryDeadline(DEADLINE);
         return std::unique_ptr<Common::Metrics::MetricGroup>(std::move(inventory));
       }},
  };
  // The root, then the stack at /mnt/stack, in the mount table and in the
  // mountinfo table (mount IDs rising, each mount's parent the one below).
  const auto write = [](MountHost& host, const Mounts& mounts) {
    std::string table = "/dev/sda1 / ext4 rw 0 0\n";
    std::string mountInfo = "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    for (std::size_t i = 0; i < mounts.size(); ++i) {
      const auto& [device, type] = mounts[i];
      table += device + " /mnt/stack " + type + " rw 0 0\n";
      mountInfo += std::to_string(40 + i) + " " + std::to_string(i == 0 ? 29 : 39 + i) +
                   " 0:" + std::to_string(50 + i) + " / /mnt/stack rw - " + type + " " + device + " rw\n";
    }
    host.Write(table);
    host.WriteMountInfo(mountInfo);
  };

  for (const auto& group : groups) {
    for (const auto& stack : stacks) {
      SCOPED_TRACE(std::string(group.name) + ", " + stack.reason);
      MountHost host;
      write(host, stack.mounts);
      const std::string directory = host.Path("/mnt/stack");
      host.Capacity().Set(directory, {4096, 10, 5, 1});
      host.Capacity().Hold(directory);
      ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
      LogCapture log(Common::Logging::warning);
      const std::string late = LateWarning(directory);
      const auto collector = group.make();

      for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const auto started = std::chrono::steady_clock::now();
        const auto records = RunCycle(*collector, clock).records;
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(PropertyColumn(records, "Resource"), (std::vector<std::string>{"/", ""}));
        if (cycle == 0) {
          EXPECT_GE(took, DEADLINE) << "the first cycle waits for the hung mount";
          EXPECT_LT(took, 2 * DEADLINE) << "for one deadline, not one per entry";
        } else {
          EXPECT_LT(took, DEADLINE) << "later cycles do not wait for it again";
        }
        clock.Advance(minutes(1));
      }
      // Queries that answered leave the running ones just after their
      // answer is out; then only the hung one is left.
      EXPECT_TRUE(TestSupport::WaitFor([] { return System::Utility::RunningCapacityQueryCount() == 1; }, 10s))
          << "one query for the whole stack";
      ASSERT_TRUE(TestSupport::WaitFor([&] { return host.Capacity().QueryCount(directory) >= 1; }, 10s));
      EXPECT_EQ(host.Capacity().QueryCount(directory), 1u) << "one worker stuck in the file system";
      EXPECT_EQ(log.Texts(Common::Logging::warning), std::vector<std::string>{late});

      // A healthy file system mounted on top: a new mount ID, a new query.
      Mounts remounted = stack.mounts;
      remounted.emplace_back("/dev/sde1", "ext4");
      write(host, remounted);
      host.Capacity().AnswerNewQueries(directory);
      const auto started = std::chrono::steady_clock::now();
      const auto records = RunCycle(*collector, clock).records;
      EXPECT_LT(std::chrono::steady_clock::now() - started, DEADLINE);
      std::vector<std::string> resources = {"/"};
      resources.insert(resources.end(), remounted.size(), "/mnt/stack");
      resources.emplace_back("");
      EXPECT_EQ(PropertyColumn(records, "Resource"), resources) << "every entry, from the mount on top";
      EXPECT_TRUE(TestSupport::WaitFor([] { return System::Utility::RunningCapacityQueryCount() == 1; }, 10s))
          << "the hung query stays alone";
      EXPECT_EQ(log.Texts(Common::Logging::warning), std::vector<std::string>{late});

      host.Capacity().Release(directory);
      EXPECT_TRUE(TestSupport::WaitFor([] { return System::Utility::RunningCapacityQueryCount() == 0; }, 10s))
          << "the released query ends before the next case";
    }
  }
}

// Two entries at a directory whose file system answers only after the
// deadline share its query, and with it each cycle's answer: the late answer
// that a cycle reports is reported for both entries and counted twice in the
// totals, the cycle that waits in vain waits one deadline for the directory,
// and the next query, started by the first entry, is not taken by the second
// for one that is still running. So too where the mountinfo table lists the
// directory but cannot say which mount statvfs reaches there: the entries,
// whatever their devices, share the query of the directory and the mounts
// listed there.
TEST(MountGroups, EveryEntryAtASlowDirectoryGetsItsAnswer) {
  using namespace std::chrono_literals;
  struct Layout {
    const char* reason;
    std::string mountInfo;     // none when empty
    std::string secondDevice;  // of the second entry at /slow
  };
  const Layout layouts[] = {
      {"no mountinfo table: the entries share their device and directory", "", "/dev/fuse0"},
      {"stacked, as the mountinfo table lists them: the entries share the mount on top",
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 29 0:50 / /slow rw - fuse.slow /dev/fuse0 rw\n"
       "41 40 0:51 / /slow rw - fuse.slow /dev/fuse0 rw\n",
       "/dev/fuse0"},
      {"other devices in a loop (a table read while mounts changed): the entries share the directory",
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 41 0:50 / /slow rw - fuse.slow /dev/fuse0 rw\n"
       "41 40 0:51 / /slow rw - fuse.slow /dev/fuse1 rw\n",
       "/dev/fuse1"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.reason);
    MountHost host;
    host.Write("/dev/sda1 / ext4 rw 0 0\n/dev/fuse0 /slow fuse.slow rw 0 0\n" + layout.secondDevice +
               " /slow fuse.slow rw 0 0\n");
    if (!layout.mountInfo.empty()) {
      host.WriteMountInfo(layout.mountInfo);
    }
    const std::string slow = host.Path("/slow");
    host.Capacity().Set(slow, {4096, 10, 5, 1});
    host.Capacity().Delay(slow, LATE);
    ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
    LogCapture log(Common::Logging::warning);
    const std::string late = LateWarning(slow);
    // Total and available bytes of the summary: the root's and each entry's.
    const auto totals = [](const json& summary) {
      return std::make_pair(summary["metrics"][0]["value"].get<double>(), summary["metrics"][1]["value"].get<double>());
    };
    MountGroupPair groups(DEADLINE);

    const auto first = groups.Run(clock);
    EXPECT_EQ(first.space, (std::vector<std::string>{"/", ""}));
    EXPECT_EQ(first.inventory, (std::vector<std::string>{"/", ""}));
    EXPECT_EQ(totals(first.spaceSummary), std::make_pair(4096000.0, 1024000.0));
    EXPECT_GE(first.took, DEADLINE);
    EXPECT_LT(first.took, 2 * DEADLINE) << "one deadline for the directory, not one per entry";
    for (std::size_t cycle = 2; cycle <= 3; ++cycle) {
      SCOPED_TRACE("cycle " + std::to_string(cycle));
      // A minute between cycles: the late answer is in by now.
      ASSERT_TRUE(NoQueryRunning());
      EXPECT_EQ(host.Capacity().QueryCount(slow), cycle - 1) << "one query per cycle for both entries and groups";
      const auto later = groups.Run(clock);
      EXPECT_EQ(later.space, (std::vector<std::string>{"/", "/slow", "/slow", ""}));
      EXPECT_EQ(later.inventory, (std::vector<std::string>{"/", "/slow", "/slow", ""}));
      EXPECT_EQ(totals(later.spaceSummary), std::make_pair(4096000.0 + 2 * 40960, 1024000.0 + 2 * 20480))
          << "counted twice";
      EXPECT_LT(later.took, DEADLINE);
    }
    EXPECT_EQ(log.Texts(Common::Logging::warning), std::vector<std::string>{late});
  }
}
