/*
 * Checks NetworkGroup's per-interface and summary network records against a fake host tree placed
 * under a temporary file-system prefix. Expected records come from a small model: each interface's
 * counter difference between snapshots t0 and t1 is its MULTIPLIER times STEP, turned into records
 * through GroupTest::Record. NetworkHost owns the temporary tree and the prefix variable, and it
 * swaps the counter table before each cycle. Each test then advances a ClockOverride by a minute
 * and runs RunCycle. The cases cover selection by XKT_NETWORK_RESOURCES, unreadable and empty
 * tables, attribute caching, and a cycle ended by a throwing GetAttributes override.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "support/ClockOverride.h"
#include "support/GroupCycles.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/NetworkGroup.h"

using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using GroupTest::PropertyColumn;
using GroupTest::RunCycle;
using nlohmann::json;
using System::Groups::NetworkGroup;
using TestSupport::ClockOverride;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

// SCENARIO holds the snapshot directories such as t0 and t1 plus this scenario's own /sys entries;
// ADAPTERS is the shared adapter fixture.
const fs::path SCENARIO = fs::path(DARNU_FIXTURES_DIR) / "groups" / "network" / "selection";
const fs::path ADAPTERS = fs::path(DARNU_FIXTURES_DIR) / "proc" / "net-adapters" / "sys";
// The two header lines of a counter table with no interface rows, written for the "no-interfaces"
// step.
const char* const HEADER_ONLY =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n";

// The fixture's counters move between t0 and t1 by the interface's
// multiplier times STEP, except eth0's received bytes, which wrap at 32 bits
// from 4294967290 to 5. eth1 only exists in t1.
const std::array<std::uint64_t, 16> STEP = {1000, 10, 1, 2, 3, 4, 5, 6, 2000, 20, 3, 4, 7, 5, 8, 9};
// Each interface has its own factor, so a sum reveals which interfaces were selected: PHYSICAL's
// factors 3+2+4 = 9 give Packets_In 9*10 = 90.
const std::map<std::string, std::uint64_t> MULTIPLIER = {
    {"lo", 1},    {"eth0", 2},    {"Ens3", 3},        {"ethX-backup", 4}, {"docker0", 5},   {"br0", 6},
    {"tunl0", 7}, {"ip6tnl0", 8}, {"veth1a2b3c4", 9}, {"vxlan100", 10},   {"vxlan200", 11}, {"eth1", 12}};

// Expected Ifspeed, Duplex and Type properties, as the strings the records carry.
struct Adapter {
  const char* speed;
  const char* duplex;
  const char* type;
};
// What /sys tells about each interface: the shared adapter fixture, the
// scenario's docker0 (a bridge) and vxlan200 ("DEVTYPE=VXLAN"), and no
// directory at all for Ens3, ethX-backup and eth1.
const std::map<std::string, Adapter> ADAPTER = {
    {"Ens3", {"0", "unknown", "physical"}},   {"br0", {"-1", "unknown", "bridge"}},
    {"docker0", {"-1", "unknown", "bridge"}}, {"eth0", {"10000", "full", "physical"}},
    {"eth1", {"0", "unknown", "physical"}},   {"ethX-backup", {"0", "unknown", "physical"}},
    {"ip6tnl0", {"0", "unknown", "tunnel"}},  {"lo", {"0", "unknown", "loopback"}},
    {"tunl0", {"0", "unknown", "tunnel"}},    {"veth1a2b3c4", {"10000", "full", "virtual"}},
    {"vxlan100", {"-1", "unknown", "vxlan"}}, {"vxlan200", {"-1", "unknown", "vxlan"}}};

// Expected counter differences for one interface in table column order, with receive in columns
// 0-7 and transmit in 8-15; for example Ens3 gives {3000, 30, 3, 6, ...}. at() throws for a name
// missing from MULTIPLIER.
std::array<std::uint64_t, 16> Difference(const std::string& name) {
  std::array<std::uint64_t, 16> d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = MULTIPLIER.at(name) * STEP[i];
  }
  // The wrapped received-bytes counter is pinned to 10 instead of 2*1000 = 2000.
  if (name == "eth0") {
    d[0] = 10;
  }
  return d;
}

json Metrics(const std::array<std::uint64_t, 16>& d) {
  // Only nine of the sixteen columns are reported, and Collisions_Out reads column 13 (colls); the
  // list order is the metric order the records are compared in.
  const std::vector<std::pair<const char*, std::size_t>> reported = {
      {"Data_In", 0},     {"Packets_In", 1},  {"Errors_In", 2},  {"Drops_In", 3},       {"Data_Out", 8},
      {"Packets_Out", 9}, {"Errors_Out", 10}, {"Drops_Out", 11}, {"Collisions_Out", 13}};
  json metrics = json::array();
  for (const auto& [name, position] : reported) {
    metrics.push_back({{"metricName", name}, {"value", d[position]}});
  }
  return metrics;
}

// One expected Network_IO_By_Interface record: the interface's differences plus its /sys
// properties. at() throws for a name absent from ADAPTER.
json Interface(const std::string& name, std::int64_t intervalMs, const std::string& newData) {
  const Adapter& a = ADAPTER.at(name);
  return GroupTest::Record(
      "Network_IO_By_Interface", intervalMs, 60000, Metrics(Difference(name)),
      {{"Resource", name}, {"Ifspeed", a.speed}, {"Duplex", a.duplex}, {"Type", a.type}, {"new_data", newData}});
}

// Sums each column over the selected interfaces; Physical_Packets adds received and sent packets
// (columns 1 and 9) of physical-type interfaces only. For PHYSICAL that is (10+20)*9 = 270, and an
// empty selection gives all zeros.
json Summary(const std::vector<std::string>& selected, std::int64_t intervalMs, const std::string& newData) {
  std::array<std::uint64_t, 16> sums{};
  std::uint64_t physicalPackets = 0;
  for (const auto& name : selected) {
    const auto d = Difference(name);
    for (std::size_t i = 0; i < sums.size(); ++i) {
      sums[i] += d[i];
    }
    if (std::string(ADAPTER.at(name).type) == "physical") {
      physicalPackets += d[1] + d[9];
    }
  }
  json metrics = Metrics(sums);
  // Appended after the nine shared metrics, so it is metrics[9].
  metrics.push_back({{"metricName", "Physical_Packets"}, {"value", physicalPackets}});
  return GroupTest::Record("Network_IO_Summary", intervalMs, 60000, metrics, {{"new_data", newData}});
}

// Every interface record (all new to the group, so "true"), then the summary.
json Cycle(const std::vector<std::string>& selected, bool resources, std::int64_t intervalMs = 60000) {
  // Interface records follow the order of selected and come before the summary; the comparison
  // with the group's output depends on that order.
  json records = json::array();
  if (resources) {
    for (const auto& name : selected) {
      records.push_back(Interface(name, intervalMs, "true"));
    }
  }
  records.push_back(Summary(selected, intervalMs, "true"));
  return records;
}

// A host tree below the file-system prefix: the adapters under sys/class/net
// and process 1's counter table, replaced before each cycle.
class NetworkHost {
 public:
  // m_root is declared before m_prefix, so it is built first and m_root.str() is already valid
  // here; swapping the declarations would hand ScopedEnv the path of an unbuilt TempDir.
  NetworkHost() : m_prefix("XKT_FS_PREFIX", m_root.str()) {
    m_root.CopyTree(ADAPTERS, "sys");
    // Copied after the shared adapter tree, so the scenario's entries are laid over it.
    m_root.CopyTree(SCENARIO / "sys", "sys");
    // The net directory exists up front so Use can place a file there without creating parents.
    fs::create_directories(m_root.path() / "proc" / "1" / "net");
  }
  std::string Table() const { return (m_root.path() / "proc" / "1" / "net" / "dev").string(); }
  // A snapshot name of the scenario, "missing", "directory" or "no-interfaces".
  void Use(const std::string& step) {
    // Clearing first lets each step start from nothing, removes a directory left by "directory",
    // and lets copy_file succeed on repeated steps, since by default it fails on an existing
    // target.
    fs::remove_all(Table());
    if (step == "missing") {
      return;
    }
    // A directory in the file's place, which the group can open but not read.
    if (step == "directory") {
      fs::create_directory(Table());
    } else if (step == "no-interfaces") {
      m_root.Write("proc/1/net/dev", HEADER_ONLY);
    } else {
      // Any other step name is a snapshot directory of SCENARIO, such as "t0" or "t1".
      fs::copy_file(SCENARIO / step / "proc" / "1" / "net" / "dev", Table());
    }
  }

 private:
  // Destruction runs in reverse order of declaration, so the variable is restored before the tree
  // is deleted.
  TempDir m_root;
  ScopedEnv m_prefix;
};

// Names are in byte order, uppercase first, which is the record order the cases expect.
const std::vector<std::string> PHYSICAL = {"Ens3", "eth0", "ethX-backup"};
const std::vector<std::string> EVERY = {"Ens3", "br0",   "docker0",     "eth0",     "ethX-backup", "ip6tnl0",
                                        "lo",   "tunl0", "veth1a2b3c4", "vxlan100", "vxlan200"};

// One row of the selection table; each row gets a fresh host, clock, log and group.
struct SelectionCase {
  const char* reason;
  std::optional<std::string> resources;  // XKT_NETWORK_RESOURCES; none: unset
  bool collectResources;
  std::vector<std::string> selected;    // second cycle, by name
  std::vector<std::string> filtered;    // the filter lines of the second cycle, by interface
  std::vector<std::string> thirdCycle;  // "Resource" of every record of the third cycle (summary: "")
};

}  // namespace

// Three cycles (t0, t1, t1 again) one minute apart with the scheduler's
// new-data rule between them.
TEST(NetworkGroup, SelectionOverCycles) {
  const std::vector<std::string> filteredWithoutList = {"br0",   "docker0",     "ip6tnl0",  "lo",
                                                        "tunl0", "veth1a2b3c4", "vxlan100", "vxlan200"};
  const std::vector<SelectionCase> cases = {
      {"unset: physical adapters only; bridge, loopback, tunnels, veth and both vxlans filtered with a line each",
       std::nullopt,
       true,
       PHYSICAL,
       filteredWithoutList,
       {"Ens3", "eth0", "eth1", "ethX-backup", ""}},
      {"eth,ens: prefixes in any letter case select eth0, Ens3, ethX-backup; nothing is logged as filtered",
       "eth,ens",
       true,
       PHYSICAL,
       {},
       {"Ens3", "eth0", "eth1", "ethX-backup", ""}},
      {"set but empty: every interface, lo as loopback",
       "",
       true,
       EVERY,
       {},
       {"Ens3", "br0", "docker0", "eth0", "eth1", "ethX-backup", "ip6tnl0", "lo", "tunl0", "veth1a2b3c4", "vxlan100",
        "vxlan200", ""}},
      {"a trailing comma is an empty prefix: every interface",
       "eth,",
       true,
       EVERY,
       {},
       {"Ens3", "br0", "docker0", "eth0", "eth1", "ethX-backup", "ip6tnl0", "lo", "tunl0", "veth1a2b3c4", "vxlan100",
        "vxlan200", ""}},
      {"resources off: the summary alone", std::nullopt, false, PHYSICAL, filteredWithoutList, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    NetworkHost host;
    // nullopt leaves the variable unset for the row; otherwise its value is set before the group
    // is built.
    ScopedEnv whitelist("XKT_NETWORK_RESOURCES", c.resources);
    ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
    LogCapture log(Common::Logging::debug);
    // The last argument turns per-interface records on; with false only the summary is expected.
    NetworkGroup group(seconds(60), "Network_IO", "metrics", c.collectResources);

    host.Use("t0");
    const auto first = RunCycle(group, clock);
    EXPECT_FALSE(first.send) << "the first reading is only stored";
    EXPECT_EQ(first.records, json::array());

    // Clearing here means only the second cycle's debug lines are checked for filter messages.
    log.Clear();
    clock.Advance(minutes(1));
    host.Use("t1");
    const auto second = RunCycle(group, clock);
    EXPECT_TRUE(second.send);
    // Every selected interface gets its first difference here, so all records carry new_data
    // "true".
    EXPECT_EQ(second.records, Cycle(c.selected, c.collectResources)) << second.records.dump(1);
    std::vector<std::string> filterLines;
    for (const auto& text : log.Texts(Common::Logging::debug)) {
      if (text.find(" has been filtered.") != std::string::npos) {
        filterLines.push_back(text);
      }
    }
    std::vector<std::string> expectedLines;
    for (const auto& name : c.filtered) {
      expectedLines.push_back("Interface " + name + " has been filtered.");
    }
    EXPECT_EQ(filterLines, expectedLines);

    // eth1 has its second reading now; only it and what follows it are new.
    clock.Advance(minutes(1));
    const auto third = RunCycle(group, clock);
    // t1 is still in place, so this reads the same table again; eth1 now has two readings and
    // joins the records.
    EXPECT_EQ(PropertyColumn(third.records, "Resource"), c.thirdCycle);
    std::vector<std::string> newData = PropertyColumn(third.records, "new_data");
    // With resources off, thirdCycle is {""} and holds no eth1, so every expected flag is "false".
    const auto eth1 = std::find(c.thirdCycle.begin(), c.thirdCycle.end(), "eth1");
    std::vector<std::string> expectedNewData;
    for (auto it = c.thirdCycle.begin(); it != c.thirdCycle.end(); ++it) {
      // For {"Ens3", "eth0", "eth1", "ethX-backup", ""} this yields false, false, true, true,
      // true.
      expectedNewData.push_back(eth1 != c.thirdCycle.end() && it >= eth1 ? "true" : "false");
    }
    EXPECT_EQ(newData, expectedNewData);
  }
}

TEST(NetworkGroup, SummaryFiguresOfTheFixture) {
  // The model above, checked once against plain figures: eth0's wrapped
  // counter gives 10; lo counts in the packets but not in the physical ones.
  EXPECT_EQ(Summary(PHYSICAL, 60000, "true")["metrics"],
            json::parse(R"([{"metricName":"Data_In","value":7010},{"metricName":"Packets_In","value":90},
              {"metricName":"Errors_In","value":9},{"metricName":"Drops_In","value":18},
              {"metricName":"Data_Out","value":18000},{"metricName":"Packets_Out","value":180},
              {"metricName":"Errors_Out","value":27},{"metricName":"Drops_Out","value":36},
              {"metricName":"Collisions_Out","value":45},{"metricName":"Physical_Packets","value":270}])"));
  // The empty variable selects all eleven interfaces, whose multipliers 1 to 11 add to 66:
  // Packets_In 66*10 = 660, Packets_Out 66*20 = 1320, while Physical_Packets stays 270.
  NetworkHost host;
  ScopedEnv whitelist("XKT_NETWORK_RESOURCES", "");
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  NetworkGroup group(seconds(60), "Network_IO", "metrics", true);
  host.Use("t0");
  RunCycle(group, clock);
  clock.Advance(minutes(1));
  host.Use("t1");
  // back() is the summary, which comes after the interface records.
  const json summary = RunCycle(group, clock).records.back();
  EXPECT_EQ(summary["metrics"][1], (json{{"metricName", "Packets_In"}, {"value", 660}}));
  EXPECT_EQ(summary["metrics"][5], (json{{"metricName", "Packets_Out"}, {"value", 1320}}));
  EXPECT_EQ(summary["metrics"][9], (json{{"metricName", "Physical_Packets"}, {"value", 270}}));
}

TEST(NetworkGroup, UnreadableCycleKeepsTheLastGoodReading) {
  struct Case {
    const char* reason;
    const char* step;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"file gone", "missing", "No such file or directory"},
      {"a directory in the file's place opens but cannot be read", "directory", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    NetworkHost host;
    ScopedEnv whitelist("XKT_NETWORK_RESOURCES", std::nullopt);
    ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
    LogCapture log(Common::Logging::warning);
    NetworkGroup group(seconds(60), "Network_IO", "metrics", true);

    host.Use("t0");
    RunCycle(group, clock);
    clock.Advance(minutes(1));
    host.Use(c.step);
    // A failed read sends nothing and logs exactly one error with the table path and the system's
    // error text.
    const auto failed = RunCycle(group, clock);
    EXPECT_FALSE(failed.send);
    EXPECT_EQ(failed.records, json::array());
    EXPECT_EQ(log.Texts(Common::Logging::error),
              std::vector<std::string>{"Unable to read or parse " + host.Table() + ". Error: " + c.error});

    // Differences against t0, over the two minutes since t0 was read.
    clock.Advance(minutes(1));
    host.Use("t1");
    const auto next = RunCycle(group, clock);
    EXPECT_TRUE(next.send);
    // 120000 ms because the stored t0 reading is two minutes old by now.
    EXPECT_EQ(next.records, Cycle(PHYSICAL, true, 120000)) << next.records.dump(1);
  }
}

TEST(NetworkGroup, ReadingWithoutInterfacesSendsZerosThenStartsOver) {
  NetworkHost host;
  ScopedEnv whitelist("XKT_NETWORK_RESOURCES", std::nullopt);
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  NetworkGroup group(seconds(60), "Network_IO", "metrics", true);

  host.Use("t0");
  RunCycle(group, clock);
  clock.Advance(minutes(1));
  host.Use("no-interfaces");
  const auto empty = RunCycle(group, clock);
  EXPECT_TRUE(empty.send);
  // An empty table still sends a summary of zeros, Physical_Packets included, with new_data
  // "true".
  EXPECT_EQ(empty.records, json::array({Summary({}, 60000, "true")}));

  clock.Advance(minutes(1));
  host.Use("t1");
  const auto again = RunCycle(group, clock);
  // After the reading without interfaces there is nothing to compare t1 with, so it is only
  // stored.
  EXPECT_FALSE(again.send) << "a first reading again";
  EXPECT_EQ(again.records, json::array());
}

// The attribute cache is the group's seam to /sys: a test group that answers
// from a table sees each interface asked for once for the group's life.
TEST(NetworkGroup, AttributesAreReadOncePerInterface) {
  // Counts GetAttributes calls per name and delegates to the base, which does the /sys reading and
  // caching.
  class CountingGroup : public NetworkGroup {
   public:
    using NetworkGroup::NetworkGroup;
    const System::Utility::NetworkAdapterAttributes& GetAttributes(const std::string& name) override {
      ++m_calls[name];
      return NetworkGroup::GetAttributes(name);
    }
    std::map<std::string, int> m_calls;
  };
  NetworkHost host;
  ScopedEnv whitelist("XKT_NETWORK_RESOURCES", "eth0");
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  LogCapture log(Common::Logging::fine);
  CountingGroup group(seconds(60), "Network_IO", "metrics", true);
  // The cycles read t0, t1 and t1; the first only stores, so attributes are requested in the last
  // two.
  for (int i = 0; i < 3; ++i) {
    host.Use(i == 0 ? "t0" : "t1");
    RunCycle(group, clock);
    clock.Advance(minutes(1));
  }
  EXPECT_EQ(group.m_calls.at("eth0"), 2) << "asked every cycle";
  std::size_t reads = 0;
  for (const auto& text : log.Texts(Common::Logging::fine)) {
    // rfind at position 0 tests whether the line starts with the prefix.
    reads += text.rfind("Adapter - name(eth0) ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(reads, 1u) << "read from /sys once";
}

// A failing status query under /sys escapes the cycle (the scheduler's task
// logs it); the reading and its time stay those of the last complete cycle.
TEST(NetworkGroup, CycleEndedByAnAttributeFailureKeepsReadingAndTimeTogether) {
  // Throws on the first GetAttributes call after m_fail is set, then behaves like the base.
  class FailingOnce : public NetworkGroup {
   public:
    using NetworkGroup::NetworkGroup;
    const System::Utility::NetworkAdapterAttributes& GetAttributes(const std::string& name) override {
      if (m_fail) {
        m_fail = false;
        throw std::runtime_error("status of /sys/class/net/" + name + " failed");
      }
      return NetworkGroup::GetAttributes(name);
    }
    bool m_fail = false;
  };
  NetworkHost host;
  ScopedEnv whitelist("XKT_NETWORK_RESOURCES", std::nullopt);
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  FailingOnce group(seconds(60), "Network_IO", "metrics", true);
  host.Use("t0");
  RunCycle(group, clock);
  clock.Advance(minutes(1));
  host.Use("t1");
  group.m_fail = true;
  // GatherStatistics is called directly so the exception reaches the test instead of passing
  // through RunCycle.
  EXPECT_THROW(group.GatherStatistics(), std::runtime_error);
  clock.Advance(minutes(1));
  const auto next = RunCycle(group, clock);
  // t1 is still in place; records equal to t1 minus t0 over 120000 ms show the failed cycle stored
  // neither its reading nor its time.
  EXPECT_EQ(next.records, Cycle(PHYSICAL, true, 120000)) << next.records.dump(1);
}
