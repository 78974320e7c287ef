// The group factory: which groups a description list turns into, in which
// order, at which interval and on which topic; interval validation and its
// switch; the property-interval overrides; the whitelist split.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/Plugin/Instance.h"
#include "common/Plugin/ManagerFwd.h"
#include "common/Plugin/PluginTestSupport.h"
#include "common/groups/PluginGroup.h"
#include "common/metrics/MetricGroupDescription.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/MetricGroupFactory.h"
#include "system/linux/groups/ContainerPropertyGroup.h"
#include "system/linux/groups/DiskInventoryGroup.h"
#include "system/linux/groups/DiskSpaceGroup.h"
#include "system/linux/groups/DockerCPUGroup.h"
#include "system/linux/groups/DockerDiskIOGroup.h"
#include "system/linux/groups/DockerMemoryGroup.h"
#include "system/linux/groups/DockerNetworkIOGroup.h"
#include "system/linux/groups/FileSystemGroup.h"
#include "system/linux/groups/IOGroup.h"
#include "system/linux/groups/KernelDetailsGroup.h"
#include "system/linux/groups/KernelQueueGroup.h"
#include "system/linux/groups/LinuxMemoryGroup.h"
#include "system/linux/groups/NetworkGroup.h"
#include "system/linux/groups/NfsGroup.h"
#include "system/linux/groups/NfsIOGroup.h"
#include "system/linux/groups/PodCPUGroup.h"
#include "system/linux/groups/PodDiskIOGroup.h"
#include "system/linux/groups/PodMemoryGroup.h"
#include "system/linux/groups/PodNetworkIOGroup.h"
#include "system/linux/groups/PodPropertyGroup.h"
#include "system/linux/groups/ProcessDataGroup.h"
#include "system/linux/groups/SystemPropertyGroup.h"

namespace {

using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::info;
using Common::Metrics::MetricGroupDescription;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;

// (group name, interval in ms, topic) of one built group.
using Built = std::tuple<std::string, std::int64_t, std::string>;

// Flattens the built groups into (name, interval ms, topic) triples in build order. Tests can then
// compare a whole sequence, twins included, in one EXPECT_EQ.
std::vector<Built> Summary(const System::MetricGroupFactory::GroupList& groups) {
  std::vector<Built> out;
  for (const auto& group : groups) {
    out.emplace_back(group->GetName(), group->GetCollectionInterval().total_milliseconds(), group->GetStreamTopic());
  }
  return out;
}

// The interval is in milliseconds. hiRes asks for a high-resolution twin, which the tests show is
// built right after its group, with the DriverTools high-resolution interval. It defaults to
// false, so plain rows get no twin.
MetricGroupDescription Describe(const std::string& name, const std::string& topic, std::uint32_t interval,
                                bool hiRes = false) {
  MetricGroupDescription description(name, topic, interval);
  description.SetHiRes(hiRes);
  return description;
}

// One row of the table test. hiResMs is passed to SetHiResIntervalMS before Create, so it is the
// interval any twin gets. expected is the full built sequence, in order.
struct TableCase {
  const char* why;
  std::vector<MetricGroupDescription> descriptions;
  std::uint32_t hiResMs;
  std::optional<std::string> noValidation;  // value of NO_INTERVAL_VALIDATION; none: unset
  std::vector<Built> expected;
};

// Lets gtest print the row's why text in place of the raw struct bytes when a parameterized case
// fails.
void PrintTo(const TableCase& c, std::ostream* out) {
  *out << c.why;
}

class FactoryTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(FactoryTable, BuildsTheExactSequence) {
  const TableCase& c = GetParam();
  // Each row sets NO_INTERVAL_VALIDATION to its own value, or unsets it when the value is nullopt.
  // That way no row depends on the process environment or on an earlier row.
  ScopedEnv validation("NO_INTERVAL_VALIDATION", c.noValidation);
  LogCapture capture;
  Common::DriverTools tools;
  tools.SetHiResIntervalMS(c.hiResMs);
  // GetParam gives a const row, but Create takes the list by non-const reference and may rewrite
  // it: validation sets a rejected interval to 0. So each run works on its own copy.
  auto descriptions = c.descriptions;
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  EXPECT_EQ(Summary(groups), c.expected);
}

// Trace of the third row: CPU/A at 60000 is built. My_Plugin is unknown and dropped. CPU/B has
// interval 0 and is dropped. CPU/C at 900000 with hiRes gives the group, then a 1000 ms twin on
// topic C. With validation on, 120000 is rejected. Any value of NO_INTERVAL_VALIDATION, even the
// empty text, turns validation off, so 120000 and even 0 are kept as given.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, FactoryTable,
    ::testing::Values(TableCase{"one CPU group on its topic and interval",
                                {Describe("CPU", "metrics", 60000)},
                                0,
                                std::nullopt,
                                {{"CPU", 60000, "metrics"}}},
                      TableCase{"high-resolution twin follows its first instance, same name and topic",
                                {Describe("CPU", "metrics", 300000, true)},
                                5000,
                                std::nullopt,
                                {{"CPU", 300000, "metrics"}, {"CPU", 5000, "metrics"}}},
                      TableCase{"description order kept; unknown and disabled names leave no gap",
                                {Describe("CPU", "A", 60000), Describe("My_Plugin", "A", 60000),
                                 Describe("CPU", "B", 0), Describe("CPU", "C", 900000, true)},
                                1000,
                                std::nullopt,
                                {{"CPU", 60000, "A"}, {"CPU", 900000, "C"}, {"CPU", 1000, "C"}}},
                      TableCase{"unsupported interval disables the group when validating",
                                {Describe("CPU", "metrics", 120000)},
                                0,
                                std::nullopt,
                                {}},
                      TableCase{"NO_INTERVAL_VALIDATION keeps an unsupported interval",
                                {Describe("CPU", "metrics", 120000)},
                                0,
                                "1",
                                {{"CPU", 120000, "metrics"}}},
                      TableCase{"NO_INTERVAL_VALIDATION set to the empty text still switches validation off",
                                {Describe("CPU", "metrics", 0)},
                                0,
                                "",
                                {{"CPU", 0, "metrics"}}},
                      TableCase{"names are matched exactly: letter case matters",
                                {Describe("cpu", "metrics", 60000), Describe("CPU ", "metrics", 60000)},
                                0,
                                std::nullopt,
                                {}}));

// Rejecting 120000 has two visible effects beyond the empty result. The caller's description is
// rewritten to interval 0, and one info line says the group is disabled.
TEST(Factory, ValidationCorrectsTheCallersDescriptionAndLogsIt) {
  LogCapture capture;
  Common::DriverTools tools;
  std::vector<MetricGroupDescription> descriptions{Describe("CPU", "metrics", 120000)};
  EXPECT_TRUE(System::MetricGroupFactory::Create(descriptions, tools).empty());
  EXPECT_EQ(descriptions[0].GetCollectionInterval(), 0u);
  EXPECT_TRUE(capture.Contains(info, "CPU metric group collection is disabled."));
}

// Texts(debug) must equal exactly one line, so the unknown name is reported once and no other
// debug line is written.
TEST(Factory, UnknownNameIsLoggedAndIgnored) {
  LogCapture capture;
  Common::DriverTools tools;
  std::vector<MetricGroupDescription> descriptions{Describe("My_Plugin", "metrics", 60000)};
  EXPECT_TRUE(System::MetricGroupFactory::Create(descriptions, tools).empty());
  EXPECT_EQ(capture.Texts(debug), std::vector<std::string>{"Metric group My_Plugin is unknown and will be ignored."});
}

// The description's resources flag must reach the built CPU group. Other tests show that several
// groups drop this flag.
TEST(Factory, ResourceFlagReachesTheCpuGroup) {
  Common::DriverTools tools;
  auto description = Describe("CPU", "metrics", 60000);
  description.SetCollectResources(true);
  std::vector<MetricGroupDescription> descriptions{description};
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0]->GetCollectResources());
}

// value is the text given to the variable, with nullopt meaning unset. expected is the interval in
// ms. errorLine says whether one error line must be logged.
struct OverrideCase {
  const char* why;
  std::optional<std::string> value;
  std::uint32_t expected;
  bool errorLine;
};

class PropertyIntervals : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(PropertyIntervals, ContainerAndPodReadTheirOwnVariable) {
  const auto& c = GetParam();
  // Each row runs twice, once for the container reader and once for the pod reader. The other
  // reader's variable is set to "1h", so reading the wrong variable gives 3600000 and fails the
  // check.
  for (const bool pod : {false, true}) {
    SCOPED_TRACE(pod ? "pod" : "container");
    const std::string variable = pod ? "XKT_POD_PROPERTIES_INTERVAL" : "XKT_CONTAINER_PROPERTIES_INTERVAL";
    ScopedEnv set(variable, c.value);
    ScopedEnv other(pod ? "XKT_CONTAINER_PROPERTIES_INTERVAL" : "XKT_POD_PROPERTIES_INTERVAL", "1h");
    LogCapture capture;
    const auto interval = pod ? System::MetricGroupFactory::getPodPropertiesInterval()
                              : System::MetricGroupFactory::getContainerPropertiesInterval();
    EXPECT_EQ(interval, c.expected);
    std::vector<std::string> errors;
    // *c.value is read only when errorLine is true. Every row with errorLine true also has a
    // value.
    if (c.errorLine) {
      errors.push_back("Invalid interval override value: " + *c.value +
                       ". Using default interval value of 60000 milliseconds");
    }
    EXPECT_EQ(capture.Texts(error), errors);
    // An unset variable gives the default and no log line at any level. A set one gives two debug
    // lines: the raw text, then the interval used. The second line appears even when the text was
    // rejected and 60000 is used.
    if (!c.value) {
      EXPECT_TRUE(capture.AllTexts().empty()) << "unset is silent";
    } else {
      EXPECT_TRUE(capture.Contains(debug, "Environment variable '" + variable + "' value: " + *c.value));
      EXPECT_TRUE(capture.Contains(debug, std::string("Using ") + (pod ? "pod" : "container") +
                                              " properties interval override value of " + std::to_string(c.expected) +
                                              " milliseconds"));
    }
  }
}

// Only the exact words 1m, 5m, 15m and 1h are accepted. They map to 60000, 300000, 900000 and
// 3600000 ms. Case is not folded and spaces are not trimmed, so "15M", " 5m" and "" fall back to
// 60000 with an error.
INSTANTIATE_TEST_SUITE_P(Overrides, PropertyIntervals,
                         ::testing::Values(OverrideCase{"unset gives the default silently", std::nullopt, 60000, false},
                                           OverrideCase{"every table row", "1m", 60000, false},
                                           OverrideCase{"five minutes", "5m", 300000, false},
                                           OverrideCase{"fifteen minutes", "15m", 900000, false},
                                           OverrideCase{"one hour", "1h", 3600000, false},
                                           OverrideCase{"capital M is not a row", "15M", 60000, true},
                                           OverrideCase{"no trimming", " 5m", 60000, true},
                                           OverrideCase{"empty text is not a row", "", 60000, true}));

TEST(Factory, WhitelistItemsTreatARunOfCommasAsOneSeparator) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},                                     // nothing configured
      {"sd,hd,vd,xvd", {"sd", "hd", "vd", "xvd"}},  // the usual list
      {"ext,,xfs", {"ext", "xfs"}},                 // a doubled comma is one separator, no empty item
      {"ext,,,xfs,", {"ext", "xfs", ""}},           // any run; the trailing comma still gives an empty item
      {"sd,", {"sd", ""}},                          // a trailing comma gives an empty item
      {",sd", {"", "sd"}},                          // so does a leading one
      {",,sd,,", {"", "sd", ""}},                   // runs at both ends: one empty item each
      {" sd", {" sd"}},                             // nothing is trimmed
  };
  // The text is streamed into the message so a failure names the input that split wrongly. Every
  // case uses the same Disk_Space description and changes only its optional config.
  for (const auto& [text, expected] : cases) {
    MetricGroupDescription description("Disk_Space", "t", 60000);
    description.SetOptionalConfig(text);
    EXPECT_EQ(System::GetWhitelistItems(description), expected) << text;
  }
}

// Every description asks for resources and a twin. Only Network_IO gets a twin, at 5000 ms.
// Disk_Space and Network_IO keep the resources flag, while File_System_Inventory is built with it
// off.
TEST(Factory, MountAndNetworkGroups) {
  Common::DriverTools tools;
  tools.SetHiResIntervalMS(5000);
  std::vector<MetricGroupDescription> descriptions;
  for (const char* name : {"Disk_Space", "File_System_Inventory", "Network_IO"}) {
    auto description = Describe(name, "metrics", 60000, true);
    description.SetCollectResources(true);
    descriptions.push_back(description);
  }
  // "ext,,xfs," splits into ext, xfs and a trailing empty item. The Disk_Space group keeps that
  // empty item in its whitelist, unlike Disk_IO, which is checked later.
  descriptions[0].SetOptionalConfig("ext,,xfs,");
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  EXPECT_EQ(Summary(groups), (std::vector<Built>{{"Disk_Space", 60000, "metrics"},
                                                 {"File_System_Inventory", 60000, "metrics"},
                                                 {"Network_IO", 60000, "metrics"},
                                                 {"Network_IO", 5000, "metrics"}}))
      << "only the network group has a high-resolution twin";
  ASSERT_EQ(groups.size(), 4u);
  // The name alone does not prove which class was built, so each group is cast to its concrete
  // type. ASSERT_NE stops the test before a null pointer is used.
  const auto space = std::dynamic_pointer_cast<System::Groups::DiskSpaceGroup>(groups[0]);
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->GetWhiteList(), (std::vector<std::string>{"ext", "xfs", ""}));
  EXPECT_TRUE(space->GetCollectResources());
  ASSERT_NE(std::dynamic_pointer_cast<System::Groups::FileSystemGroup>(groups[1]), nullptr);
  EXPECT_FALSE(groups[1]->GetCollectResources()) << "the inventory always gets false";
  ASSERT_NE(std::dynamic_pointer_cast<System::Groups::NetworkGroup>(groups[2]), nullptr);
  EXPECT_TRUE(groups[2]->GetCollectResources());
  EXPECT_TRUE(groups[3]->GetCollectResources());
}

// The plug-in table as the factory sees it: instances by name, nothing else.
class PluginTable : public Common::Plugin::ManagerInterface {
 public:
  // The only state of this table. getPluginInstanceByName looks names up here and returns null
  // when a name is absent. The other overrides return fixed answers and read nothing.
  std::map<std::string, std::shared_ptr<Common::Plugin::Instance>> m_instances;

  void Start() override {}
  void Stop() override {}
  bool IsAlive() const override { return true; }
  bool IsEnabled() const override { return true; }
  bool ConfigChanges() override { return false; }
  void setConfigChanged(bool) override {}
  std::vector<std::string> getRunningPluginNames() override { return {}; }
  std::vector<Common::Plugin::InstanceMetadata> getPluginInstanceMetadata() override { return {}; }
  // An exact-key find. A name missing from the map gives nullptr, not a default-built entry,
  // because operator[] is not used.
  std::shared_ptr<Common::Plugin::Instance> getPluginInstanceByName(const std::string& name) override {
    const auto found = m_instances.find(name);
    return found == m_instances.end() ? nullptr : found->second;
  }
};

class FactoryPlugins : public ::testing::Test {
 protected:
  // The script prints one JSON record whose groupName is "Load". The table holds it as instance
  // "load", and ownership of the table moves into m_tools. The body runs after every member is
  // built, so m_temp and m_config already exist here.
  FactoryPlugins() {
    const std::string script = PluginTest::WriteScript(
        m_temp.path() / "load.sh", R"(echo '{"groupName": "Load", "metrics": [{"metricName": "avg", "value": 1.5}]}')"
                                   "\n");
    auto table = std::make_unique<PluginTable>();
    table->m_instances["load"] = std::make_shared<Common::Plugin::Instance>(
        "load", script, nlohmann::json{{"name", "load"}, {"pluginLocation", script}},
        (m_temp.path() / "load.json").string());
    m_tools.SetPluginManager(std::move(table));
  }

  // Declaration order matters. m_config is initialized from m_temp, so m_temp must be declared
  // first to be built before it.
  TestSupport::TempDir m_temp;
  PluginTest::ConfigDirectory m_config{m_temp};
  Common::DriverTools m_tools;
};

// The plug-in description asks for a twin and gets none. Its name is found in the table, so a
// PluginGroup is built. My_Plugin is neither in the table nor a built-in name, so it only yields
// the unknown-name debug line.
TEST_F(FactoryPlugins, KnownPluginGetsABoundGroupWithoutTwin) {
  LogCapture capture;
  m_tools.SetHiResIntervalMS(5000);
  auto plugin = Describe("load", "plugins", 60000, true);
  plugin.SetPluginMetricGroup(true);
  std::vector<MetricGroupDescription> descriptions{plugin, Describe("My_Plugin", "plugins", 60000)};
  const auto groups = System::MetricGroupFactory::Create(descriptions, m_tools);
  ASSERT_EQ(Summary(groups), (std::vector<Built>{{"load", 60000, "plugins"}}));
  ASSERT_NE(std::dynamic_pointer_cast<Common::Groups::PluginGroup>(groups[0]), nullptr);
  EXPECT_TRUE(capture.Contains(debug, "Metric group My_Plugin is unknown and will be ignored."));

  // Bound to the table's instance: a cycle runs the plug-in and yields its record.
  groups[0]->GatherStatistics();
  // One gather and one calculation must run the script and succeed. The first serialized message
  // must then carry the "Load" name printed by the script, which shows the group is bound to the
  // table's instance.
  ASSERT_TRUE(groups[0]->DoCalculations());
  nlohmann::json messages;
  groups[0]->Serialize(messages);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0]["groupName"], "Load") << messages.dump();
}

// The broken identifier cache makes building the load group fail. The test checks three things:
// the CPU groups before and after it are still built in order, exactly one error line is logged,
// and that line names the group.
TEST_F(FactoryPlugins, PluginGroupThatCannotBeBuiltIsLoggedAndSkipped) {
  // An identifier cache that is not JSON: building the plug-in group fails.
  PluginTest::WriteFile(m_config.IdentifierCache(), "{ not json");
  LogCapture capture;
  std::vector<MetricGroupDescription> descriptions{
      Describe("CPU", "metrics", 60000), Describe("load", "plugins", 60000), Describe("CPU", "other", 300000)};
  const auto groups = System::MetricGroupFactory::Create(descriptions, m_tools);
  EXPECT_EQ(Summary(groups), (std::vector<Built>{{"CPU", 60000, "metrics"}, {"CPU", 300000, "other"}}))
      << "the groups around it are still built";
  const auto errors = capture.Texts(error);
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  // rfind with position 0 matches only at the start, so this is a prefix check. The size check
  // that follows requires some reason text after that prefix.
  EXPECT_EQ(errors[0].rfind("Unable to create the plugin metric group load. It will not be collected. Error: ", 0), 0u)
      << errors[0];
  EXPECT_GT(errors[0].size(), std::string("Unable to create the plugin metric group load. It will not be collected. "
                                          "Error: ")
                                  .size())
      << "the reason is named";
}

// All four groups ask for a twin and each gets one, at 5000 ms, placed right after it. Both the
// group and its twin get the same flags and whitelist.
TEST(Factory, HostCounterGroupsWithTheirTwins) {
  Common::DriverTools tools;
  tools.SetHiResIntervalMS(5000);
  std::vector<MetricGroupDescription> descriptions;
  for (const char* name : {"Kernel_Queue", "Kernel_Details", "Disk_IO", "Memory"}) {
    auto description = Describe(name, "metrics", 60000, true);
    // Only the disk I/O group takes the resource flag; the others are always
    // built without it.
    description.SetCollectResources(true);
    description.SetCollectPartitions(true);
    description.SetOptionalConfig("sd,hd,vd,xvd");
    descriptions.push_back(description);
  }
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(Summary(groups), (std::vector<Built>{{"Kernel_Queue", 60000, "metrics"},
                                                 {"Kernel_Queue", 5000, "metrics"},
                                                 {"Kernel_Details", 60000, "metrics"},
                                                 {"Kernel_Details", 5000, "metrics"},
                                                 {"Disk_IO", 60000, "metrics"},
                                                 {"Disk_IO", 5000, "metrics"},
                                                 {"Memory", 60000, "metrics"},
                                                 {"Memory", 5000, "metrics"}}));
  // i is 0 for a group and 1 for its twin. The pairs sit at 0–1 Kernel_Queue, 2–3 Kernel_Details,
  // 4–5 Disk_IO and 6–7 Memory, so groups[2 + i] and groups[6 + i] pick the matching member of
  // each pair.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_NE(std::dynamic_pointer_cast<System::Groups::KernelQueueGroup>(groups[i]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<System::Groups::KernelDetailsGroup>(groups[2 + i]), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<System::Groups::LinuxMemoryGroup>(groups[6 + i]), nullptr);
    EXPECT_FALSE(groups[i]->GetCollectResources());
    EXPECT_FALSE(groups[2 + i]->GetCollectResources());
    EXPECT_FALSE(groups[6 + i]->GetCollectResources());

    // The trace labels the Disk_IO checks below. The ASSERT_NE at the cast ends the whole test,
    // not just one pass of the loop.
    SCOPED_TRACE(i == 0 ? "Disk_IO" : "its twin");
    const auto disk = std::dynamic_pointer_cast<System::Groups::IOGroup>(groups[4 + i]);
    ASSERT_NE(disk, nullptr);
    EXPECT_TRUE(disk->GetCollectResources());
    EXPECT_TRUE(disk->GetCollectPartitions());
    EXPECT_EQ(disk->GetWhiteList(), (std::vector<std::string>{"sd", "hd", "vd", "xvd"}));
  }
}

// Disk_IO drops empty items from its whitelist, so ",sd,,nvme," gives just sd and nvme. Resources
// and partitions were not asked for and stay false.
TEST(Factory, DiskIOWhitelistDropsEmptyItems) {
  Common::DriverTools tools;
  auto description = Describe("Disk_IO", "metrics", 60000);
  description.SetOptionalConfig(",sd,,nvme,");
  std::vector<MetricGroupDescription> descriptions{description};
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 1u);
  const auto disk = std::dynamic_pointer_cast<System::Groups::IOGroup>(groups[0]);
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->GetWhiteList(), (std::vector<std::string>{"sd", "nvme"}));
  EXPECT_FALSE(disk->GetCollectResources());
  EXPECT_FALSE(disk->GetCollectPartitions());
}

}  // namespace

TEST(Factory, NfsAndDiskInventoryRows) {
  // Each with resources asked for and a high-resolution twin asked for: NFS
  // and NFS_IO get twins, Disk_Inventory none; only NFS_IO keeps the flag.
  Common::DriverTools tools;
  tools.SetHiResIntervalMS(5000);
  std::vector<MetricGroupDescription> descriptions;
  // Each name asks for resources and a twin. The expected sequence shows twins only for NFS and
  // NFS_IO, both at 5000 ms.
  for (const char* name : {"NFS", "NFS_IO", "Disk_Inventory"}) {
    auto description = Describe(name, "metrics", 60000, true);
    description.SetCollectResources(true);
    descriptions.push_back(description);
  }
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  EXPECT_EQ(Summary(groups), (std::vector<Built>{{"NFS", 60000, "metrics"},
                                                 {"NFS", 5000, "metrics"},
                                                 {"NFS_IO", 60000, "metrics"},
                                                 {"NFS_IO", 5000, "metrics"},
                                                 {"Disk_Inventory", 60000, "metrics"}}));
  ASSERT_EQ(groups.size(), 5u);
  EXPECT_NE(dynamic_cast<System::Groups::NfsGroup*>(groups[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<System::Groups::NfsGroup*>(groups[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<System::Groups::NfsIOGroup*>(groups[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<System::Groups::NfsIOGroup*>(groups[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<System::Groups::DiskInventoryGroup*>(groups[4].get()), nullptr);
  // The five flags are gathered into one vector so a single comparison shows the whole pattern.
  // Only NFS_IO and its twin are true.
  const std::vector<bool> resources = {groups[0]->GetCollectResources(), groups[1]->GetCollectResources(),
                                       groups[2]->GetCollectResources(), groups[3]->GetCollectResources(),
                                       groups[4]->GetCollectResources()};
  EXPECT_EQ(resources, (std::vector<bool>{false, false, true, true, false}));
}
namespace {

// XKT_FS_PREFIX points at an empty temp dir for this test. Interval 0 becomes 60000 here, while a
// CPU description with interval 0 is dropped. A second System_Properties description on another
// topic builds a second group.
TEST(Factory, SystemPropertiesRowHasNoTwinAndDefaultsItsInterval) {
  TestSupport::TempDir temp;
  ScopedEnv prefix("XKT_FS_PREFIX", temp.str());
  LogCapture capture;
  Common::DriverTools tools;
  tools.SetHiResIntervalMS(5000);
  auto properties = Describe("System_Properties", "props", 0, true);
  properties.SetCollectResources(true);
  std::vector<MetricGroupDescription> descriptions{Describe("CPU", "metrics", 60000), properties,
                                                   Describe("System_Properties", "other", 300000)};
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  EXPECT_EQ(Summary(groups), (std::vector<Built>{{"CPU", 60000, "metrics"},
                                                 {"System_Properties", 60000, "props"},
                                                 {"System_Properties", 300000, "other"}}))
      << "an interval of 0 becomes 60000 ms; no high-resolution twin";
  for (std::size_t i = 1; i < groups.size(); ++i) {
    EXPECT_NE(std::dynamic_pointer_cast<System::Groups::SystemPropertyGroup>(groups[i]), nullptr);
    EXPECT_FALSE(groups[i]->GetCollectResources()) << "resources are never collected";
  }
}

// "Docker_" descriptions are split by collection type: the pod group and
// its twin come first; the property groups of the types built come last.
struct ContainerRowCase {
  const char* why;
  // The text goes through SetCollectionType, which sets the type the groups carry. Checks compare
  // against description.GetCollectionType() rather than this text.
  const char* collectionType;  // the configuration word
  bool hiRes;
  std::vector<Built> expected;
};

void PrintTo(const ContainerRowCase& c, std::ostream* out) {
  *out << c.why;
}

class FactoryContainerRow : public ::testing::TestWithParam<ContainerRowCase> {};

TEST_P(FactoryContainerRow, BuildsByCollectionType) {
  const auto& c = GetParam();
  // Validation stays on, so 60000 and the 10000 ms twin interval both pass it.
  ScopedEnv validation("NO_INTERVAL_VALIDATION", std::nullopt);
  Common::DriverTools tools;
  tools.SetHiResIntervalMS(10000);
  auto description = Describe("Docker_CPU", "containers", 60000, c.hiRes);
  description.SetCollectResources(true);
  description.SetCollectionType(c.collectionType);
  std::vector<MetricGroupDescription> descriptions{description};
  // Capture starts at fine level, after the setup calls, so for a type that builds nothing, any
  // line at all from Create fails the silence check.
  LogCapture capture(Common::Logging::fine);
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(Summary(groups), c.expected);
  // Property groups are skipped here because they have their own test. A Pod_CPU group must be a
  // PodCPUGroup that is not a container group. Every other group must be a DockerCPUGroup that is
  // one. Both kinds keep the resources flag and the description's type.
  for (const auto& group : groups) {
    if (group->GetName() == "Container_Properties" || group->GetName() == "Pod_Properties") {
      continue;
    }
    if (group->GetName() == "Pod_CPU") {
      const auto pod = std::dynamic_pointer_cast<System::Groups::PodCPUGroup>(group);
      ASSERT_NE(pod, nullptr);
      EXPECT_FALSE(pod->IsContainerGroup());
      EXPECT_TRUE(pod->GetCollectResources());
      EXPECT_EQ(pod->GetCollectionType(), description.GetCollectionType());
      continue;
    }
    const auto cpu = std::dynamic_pointer_cast<System::Groups::DockerCPUGroup>(group);
    ASSERT_NE(cpu, nullptr);
    EXPECT_TRUE(cpu->IsContainerGroup());
    EXPECT_TRUE(cpu->GetCollectResources());
    EXPECT_EQ(cpu->GetCollectionType(), description.GetCollectionType());
  }
  if (c.expected.empty()) {
    EXPECT_TRUE(capture.AllTexts().empty()) << "a type that builds nothing is silent";
  }
}

// containers builds Docker_CPU and then Container_Properties. pods builds Pod_CPU and then
// Pod_Properties. containers_pods puts the pod group before the container group. A twin at 10000
// follows each metric group. The property groups come last, never get a twin and use 60000. The
// unknown type builds nothing.
INSTANTIATE_TEST_SUITE_P(
    Types, FactoryContainerRow,
    ::testing::Values(ContainerRowCase{"containers: one container group under the configured name",
                                       "containers",
                                       false,
                                       {{"Docker_CPU", 60000, "containers"},
                                        {"Container_Properties", 60000, "containers"}}},
                      ContainerRowCase{"containers and pods: the pod group, then the container group",
                                       "containers_pods",
                                       false,
                                       {{"Pod_CPU", 60000, "containers"},
                                        {"Docker_CPU", 60000, "containers"},
                                        {"Container_Properties", 60000, "containers"},
                                        {"Pod_Properties", 60000, "containers"}}},
                      ContainerRowCase{"containers and pods with twins: each group followed by its own twin",
                                       "containers_pods",
                                       true,
                                       {{"Pod_CPU", 60000, "containers"},
                                        {"Pod_CPU", 10000, "containers"},
                                        {"Docker_CPU", 60000, "containers"},
                                        {"Docker_CPU", 10000, "containers"},
                                        {"Container_Properties", 60000, "containers"},
                                        {"Pod_Properties", 60000, "containers"}}},
                      ContainerRowCase{"its 10 s twin follows it",
                                       "containers",
                                       true,
                                       {{"Docker_CPU", 60000, "containers"},
                                        {"Docker_CPU", 10000, "containers"},
                                        {"Container_Properties", 60000, "containers"}}},
                      ContainerRowCase{"unknown type builds nothing and logs nothing", "unknown", true, {}},
                      ContainerRowCase{"pods: the two pod groups, then the pod property group",
                                       "pods",
                                       true,
                                       {{"Pod_CPU", 60000, "containers"},
                                        {"Pod_CPU", 10000, "containers"},
                                        {"Pod_Properties", 60000, "containers"}}}));

// These are the descriptions the metric dump lists, and none has a collection type set. Create
// builds nothing and writes no log line even at fine level.
TEST(Factory, MetricDumpContainerDescriptionsBuildNothingSilently) {
  Common::DriverTools tools;
  std::vector<MetricGroupDescription> descriptions;
  for (const char* name : {"Docker_CPU", "Docker_Memory", "Docker_Disk_IO", "Docker_Network_IO"}) {
    descriptions.push_back(Describe(name, "NO_TOPIC", 60000));
  }
  LogCapture capture(Common::Logging::fine);
  EXPECT_TRUE(System::MetricGroupFactory::Create(descriptions, tools).empty());
  EXPECT_TRUE(capture.AllTexts().empty());
}

// The property groups after the last description, each on the topic of the
// last "Docker_" description that built a group of its kind.
struct PropertyGroupCase {
  const char* why;
  std::vector<std::tuple<const char*, const char*, const char*>> descriptions;  // name, topic, collection type
  std::optional<std::string> podInterval;                                       // XKT_POD_PROPERTIES_INTERVAL
  std::vector<Built> expected;
};

void PrintTo(const PropertyGroupCase& c, std::ostream* out) {
  *out << c.why;
}

class FactoryPropertyGroups : public ::testing::TestWithParam<PropertyGroupCase> {};

TEST_P(FactoryPropertyGroups, FollowTheLastContainerAndPodDescriptions) {
  const auto& c = GetParam();
  // Both interval overrides are pinned, and only the pod one varies by row, so the expected
  // property intervals do not depend on the environment.
  ScopedEnv validation("NO_INTERVAL_VALIDATION", std::nullopt);
  ScopedEnv containerInterval("XKT_CONTAINER_PROPERTIES_INTERVAL", std::nullopt);
  ScopedEnv podInterval("XKT_POD_PROPERTIES_INTERVAL", c.podInterval);
  Common::DriverTools tools;
  std::vector<MetricGroupDescription> descriptions;
  for (const auto& [name, topic, type] : c.descriptions) {
    descriptions.push_back(Describe(name, topic, 60000));
    descriptions.back().SetCollectionType(type);
  }
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(Summary(groups), c.expected);
  for (const auto& group : groups) {
    if (group->GetName() == "Container_Properties") {
      EXPECT_NE(std::dynamic_pointer_cast<System::Groups::ContainerPropertyGroup>(group), nullptr);
    } else if (group->GetName() == "Pod_Properties") {
      EXPECT_NE(std::dynamic_pointer_cast<System::Groups::PodPropertyGroup>(group), nullptr);
    } else {
      continue;
    }
    EXPECT_FALSE(group->GetCollectResources());
    // IsTimeToSend must already be true right after Create, so each property group reports on its
    // first cycle.
    EXPECT_TRUE(group->IsTimeToSend()) << "sent at start-up";
  }
}

// In the first row, "CPU" is a host group even with a type set, so it does not move the property
// topic. The last Docker_ description, on B, decides it. "15m" gives Pod_Properties 900000 ms. In
// the last row, Container_Properties comes before Pod_Properties even though the pods description
// comes first.
INSTANTIATE_TEST_SUITE_P(
    Topics, FactoryPropertyGroups,
    ::testing::Values(
        PropertyGroupCase{
            "container topics A then B: the container property group on B",
            {{"Docker_CPU", "A", "containers"}, {"CPU", "metrics", "containers"}, {"Docker_CPU", "B", "containers"}},
            std::nullopt,
            {{"Docker_CPU", 60000, "A"},
             {"CPU", 60000, "metrics"},
             {"Docker_CPU", 60000, "B"},
             {"Container_Properties", 60000, "B"}}},
        PropertyGroupCase{"pods only: the pod property group alone",
                          {{"Docker_CPU", "P", "pods"}},
                          std::nullopt,
                          {{"Pod_CPU", 60000, "P"}, {"Pod_Properties", 60000, "P"}}},
        PropertyGroupCase{"unknown type: no property group", {{"Docker_CPU", "U", "unknown"}}, std::nullopt, {}},
        PropertyGroupCase{"the pod interval override",
                          {{"Docker_CPU", "P", "pods"}},
                          "15m",
                          {{"Pod_CPU", 60000, "P"}, {"Pod_Properties", 900000, "P"}}},
        PropertyGroupCase{"containers on C, pods on P: each on its own topic",
                          {{"Docker_CPU", "P", "pods"}, {"Docker_CPU", "C", "containers"}},
                          std::nullopt,
                          {{"Pod_CPU", 60000, "P"},
                           {"Docker_CPU", 60000, "C"},
                           {"Container_Properties", 60000, "C"},
                           {"Pod_Properties", 60000, "P"}}}));

// The memory, disk I/O and network I/O rows: the pod group (under its fixed
// name) and its twin before the container group and its twin, each of its
// own class, with the description's resources flag and collection type.
template <typename Group>
bool Is(const std::shared_ptr<Common::Metrics::MetricGroup>& group) {
  // dynamic_cast also succeeds for subclasses of Group, so Is answers whether the group is of that
  // class or derives from it.
  return dynamic_cast<const Group*>(group.get()) != nullptr;
}

std::string KindOf(const std::shared_ptr<Common::Metrics::MetricGroup>& group) {
  using namespace System::Groups;
  // The entries are checked in this order and the first true one names the kind. A group matching
  // none is "other", which is how the property groups fall out.
  const std::vector<std::pair<const char*, bool>> kinds = {
      {"DockerCPUGroup", Is<DockerCPUGroup>(group)},
      {"DockerMemoryGroup", Is<DockerMemoryGroup>(group)},
      {"DockerDiskIOGroup", Is<DockerDiskIOGroup>(group)},
      {"DockerNetworkIOGroup", Is<DockerNetworkIOGroup>(group)},
      {"PodCPUGroup", Is<PodCPUGroup>(group)},
      {"PodMemoryGroup", Is<PodMemoryGroup>(group)},
      {"PodDiskIOGroup", Is<PodDiskIOGroup>(group)},
      {"PodNetworkIOGroup", Is<PodNetworkIOGroup>(group)},
  };
  for (const auto& [name, is] : kinds) {
    if (is) {
      return name;
    }
  }
  return "other";
}

// The cases run in a plain loop rather than a parameterized suite. Each check streams c.why so a
// failure names its case. The pod groups use fixed names that differ from the description's name.
TEST(Factory, ContainerFamilyRowsByCollectionType) {
  using Kinds = std::vector<std::tuple<std::string, std::string, std::int64_t>>;
  struct Case {
    const char* why;
    const char* name;
    const char* collectionType;
    bool hiRes;
    Kinds expected;
  };
  const std::vector<Case> cases = {
      {"memory, containers", "Docker_Memory", "containers", false, {{"DockerMemoryGroup", "Docker_Memory", 60000}}},
      {"memory, both, twins",
       "Docker_Memory",
       "containers_pods",
       true,
       {{"PodMemoryGroup", "Pod_Memory", 60000},
        {"PodMemoryGroup", "Pod_Memory", 10000},
        {"DockerMemoryGroup", "Docker_Memory", 60000},
        {"DockerMemoryGroup", "Docker_Memory", 10000}}},
      {"memory, unknown", "Docker_Memory", "unknown", true, {}},
      {"disk, containers", "Docker_Disk_IO", "containers", false, {{"DockerDiskIOGroup", "Docker_Disk_IO", 60000}}},
      {"disk, both, twins",
       "Docker_Disk_IO",
       "containers_pods",
       true,
       {{"PodDiskIOGroup", "Pod_Disk_IO_Summary", 60000},
        {"PodDiskIOGroup", "Pod_Disk_IO_Summary", 10000},
        {"DockerDiskIOGroup", "Docker_Disk_IO", 60000},
        {"DockerDiskIOGroup", "Docker_Disk_IO", 10000}}},
      {"disk, pods", "Docker_Disk_IO", "pods", false, {{"PodDiskIOGroup", "Pod_Disk_IO_Summary", 60000}}},
      {"disk, unknown", "Docker_Disk_IO", "unknown", true, {}},
      {"network, containers",
       "Docker_Network_IO",
       "containers",
       true,
       {{"DockerNetworkIOGroup", "Docker_Network_IO", 60000}, {"DockerNetworkIOGroup", "Docker_Network_IO", 10000}}},
      {"network, both",
       "Docker_Network_IO",
       "containers_pods",
       false,
       {{"PodNetworkIOGroup", "Pod_Network_IO_Summary", 60000}, {"DockerNetworkIOGroup", "Docker_Network_IO", 60000}}},
      {"network, unknown", "Docker_Network_IO", "unknown", true, {}},
  };
  for (const auto& c : cases) {
    // Each case gets its own environment setting, tools and log capture, so log lines and twin
    // settings do not carry over between cases.
    ScopedEnv validation("NO_INTERVAL_VALIDATION", std::nullopt);
    Common::DriverTools tools;
    tools.SetHiResIntervalMS(10000);
    auto description = Describe(c.name, "containers", 60000, c.hiRes);
    description.SetCollectResources(true);
    description.SetCollectionType(c.collectionType);
    std::vector<MetricGroupDescription> descriptions{description};
    LogCapture capture(Common::Logging::fine);
    Kinds built;
    for (const auto& group : System::MetricGroupFactory::Create(descriptions, tools)) {
      if (KindOf(group) == "other") {  // the property groups that follow have tests of their own
        continue;
      }
      built.emplace_back(KindOf(group), group->GetName(), group->GetCollectionInterval().total_milliseconds());
      EXPECT_EQ(group->GetStreamTopic(), "containers") << c.why;
      EXPECT_TRUE(group->GetCollectResources()) << c.why;
      // rfind with position 0 tests for the "Docker" prefix, so IsContainerGroup must be true for
      // exactly the Docker classes and false for the Pod ones.
      EXPECT_EQ(group->IsContainerGroup(), KindOf(group).rfind("Docker", 0) == 0) << c.why;
    }
    EXPECT_EQ(built, c.expected) << c.why;
    if (c.expected.empty()) {
      EXPECT_TRUE(capture.AllTexts().empty()) << c.why << ": a type that builds nothing is silent";
    }
  }
}

// The four rows in the order the table lists them, all for both kinds.
TEST(Factory, ContainerFamilyRowsInDescriptionOrder) {
  // Every description uses containers_pods, and the kinds must come out description by
  // description, pod group then container group. The Network_IO row is placed before the Disk_IO
  // row to show that list order, not name order, decides.
  Common::DriverTools tools;
  std::vector<MetricGroupDescription> descriptions;
  for (const char* name : {"Docker_CPU", "Docker_Memory", "Docker_Network_IO", "Docker_Disk_IO"}) {
    descriptions.push_back(Describe(name, "containers", 60000));
    descriptions.back().SetCollectionType("containers_pods");
  }
  std::vector<std::string> kinds;
  for (const auto& group : System::MetricGroupFactory::Create(descriptions, tools)) {
    if (KindOf(group) != "other") {  // the property groups follow
      kinds.push_back(KindOf(group));
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"PodCPUGroup", "DockerCPUGroup", "PodMemoryGroup", "DockerMemoryGroup",
                                             "PodNetworkIOGroup", "DockerNetworkIOGroup", "PodDiskIOGroup",
                                             "DockerDiskIOGroup"}));
}

}  // namespace

// Defined outside the anonymous namespace, unlike its neighbours, and checks the process data row
// alone.
TEST(Factory, ProcessDataRow) {
  // The runtime's process data settings reach the group; resources asked
  // for and a twin asked for give neither.
  Common::DriverTools tools;
  tools.SetHiResIntervalMS(5000);
  Common::Config::Collection::ProcessDataConfig settings;
  // From "cpu,5" the group gets sort by total CPU time with at most 5 results and a TopN of 5.
  // Workloads "Command" and FullCmd "true" set the workload type and the full-command flag checked
  // below.
  settings.Parse({{"GroupName", "Process_Data"}, {"Config", "cpu,5"}, {"Workloads", "Command"}, {"FullCmd", "true"}});
  tools.SetProcessDataConfiguration(settings);
  // A twin and resources are asked for, yet the expected sequence holds one group with the flag
  // off.
  auto description = Describe("Process_Data", "processes", 60000, true);
  description.SetCollectResources(true);
  std::vector<MetricGroupDescription> descriptions{description};
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  EXPECT_EQ(Summary(groups), (std::vector<Built>{{"Process_Data", 60000, "processes"}}));
  ASSERT_EQ(groups.size(), 1u);
  const auto* group = dynamic_cast<System::Groups::ProcessDataGroup*>(groups[0].get());
  ASSERT_NE(group, nullptr);
  EXPECT_FALSE(group->GetCollectResources());
  EXPECT_EQ(group->GetSettings().GetWorkloadType(), Common::Metrics::Reduction::ReductionType::Command);
  EXPECT_EQ(group->GetSettings().GetSortMethod(), Common::Config::Collection::SortType::TotalCPUTime);
  EXPECT_EQ(group->GetSettings().GetMaxResults(), 5u);
  EXPECT_TRUE(group->GetSettings().GetCollectFullCommand());
  EXPECT_EQ(group->GetTopN().GetTopNValue(), 5u);
}
