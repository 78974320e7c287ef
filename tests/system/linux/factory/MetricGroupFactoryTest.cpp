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
#include "system/linux/groups/DiskInventoryGroup.h"
#include "system/linux/groups/NfsGroup.h"
#include "system/linux/groups/NfsIOGroup.h"
#include "system/linux/groups/ProcessDataGroup.h"

namespace {

using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::info;
using Common::Metrics::MetricGroupDescription;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;

// (group name, interval in ms, topic) of one built group.
using Built = std::tuple<std::string, std::int64_t, std::string>;

std::vector<Built> Summary(const System::MetricGroupFactory::GroupList& groups) {
  std::vector<Built> out;
  for (const auto& group : groups) {
    out.emplace_back(group->GetName(), group->GetCollectionInterval().total_milliseconds(), group->GetStreamTopic());
  }
  return out;
}

MetricGroupDescription Describe(const std::string& name, const std::string& topic, std::uint32_t interval,
                                bool hiRes = false) {
  MetricGroupDescription description(name, topic, interval);
  description.SetHiRes(hiRes);
  return description;
}

struct TableCase {
  const char* why;
  std::vector<MetricGroupDescription> descriptions;
  std::uint32_t hiResMs;
  std::optional<std::string> noValidation;  // value of NO_INTERVAL_VALIDATION; none: unset
  std::vector<Built> expected;
};

void PrintTo(const TableCase& c, std::ostream* out) {
  *out << c.why;
}

class FactoryTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(FactoryTable, BuildsTheExactSequence) {
  const TableCase& c = GetParam();
  ScopedEnv validation("NO_INTERVAL_VALIDATION", c.noValidation);
  LogCapture capture;
  Common::DriverTools tools;
  tools.SetHiResIntervalMS(c.hiResMs);
  auto descriptions = c.descriptions;
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  EXPECT_EQ(Summary(groups), c.expected);
}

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

TEST(Factory, ValidationCorrectsTheCallersDescriptionAndLogsIt) {
  LogCapture capture;
  Common::DriverTools tools;
  std::vector<MetricGroupDescription> descriptions{Describe("CPU", "metrics", 120000)};
  EXPECT_TRUE(System::MetricGroupFactory::Create(descriptions, tools).empty());
  EXPECT_EQ(descriptions[0].GetCollectionInterval(), 0u);
  EXPECT_TRUE(capture.Contains(info, "CPU metric group collection is disabled."));
}

TEST(Factory, UnknownNameIsLoggedAndIgnored) {
  LogCapture capture;
  Common::DriverTools tools;
  std::vector<MetricGroupDescription> descriptions{Describe("My_Plugin", "metrics", 60000)};
  EXPECT_TRUE(System::MetricGroupFactory::Create(descriptions, tools).empty());
  EXPECT_EQ(capture.Texts(debug), std::vector<std::string>{"Metric group My_Plugin is unknown and will be ignored."});
}

TEST(Factory, ResourceFlagReachesTheCpuGroup) {
  Common::DriverTools tools;
  auto description = Describe("CPU", "metrics", 60000);
  description.SetCollectResources(true);
  std::vector<MetricGroupDescription> descriptions{description};
  const auto groups = System::MetricGroupFactory::Create(descriptions, tools);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0]->GetCollectResources());
}

struct OverrideCase {
  const char* why;
  std::optional<std::string> value;
  std::uint32_t expected;
  bool errorLine;
};

class PropertyIntervals : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(PropertyIntervals, ContainerAndPodReadTheirOwnVariable) {
  const auto& c = GetParam();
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
    if (c.errorLine) {
      errors.push_back("Invalid interval override value: " + *c.value +
                       ". Using default interval value of 60000 milliseconds");
    }
    EXPECT_EQ(capture.Texts(error), errors);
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

INSTANTIATE_TEST_SUITE_P(Overrides, PropertyIntervals,
                         ::testing::Values(OverrideCase{"unset gives the default silently", std::nullopt, 60000, false},
                                           OverrideCase{"every table row", "1m", 60000, false},
                                           OverrideCase{"five minutes", "5m", 300000, false},
                                           OverrideCase{"fifteen minutes", "15m", 900000, false},
                                           OverrideCase{"one hour", "1h", 3600000, false},
                                           OverrideCase{"capital M is not a row", "15M", 60000, true},
                                           OverrideCase{"no trimming", " 5m", 60000, true},
                                           OverrideCase{"empty text is not a row", "", 60000, true}));

TEST(Factory, WhitelistItemsKeepEmptyPieces) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},                                     // nothing configured
      {"sd,hd,vd,xvd", {"sd", "hd", "vd", "xvd"}},  // the usual list
      {"sd,,hd", {"sd", "", "hd"}},                 // an empty item in the middle stays
      {"sd,", {"sd", ""}},                          // a trailing comma gives an empty item
      {" sd", {" sd"}},                             // nothing is trimmed
  };
  for (const auto& [text, expected] : cases) {
    MetricGroupDescription description("Disk_IO", "t", 60000);
    description.SetOptionalConfig(text);
    EXPECT_EQ(System::GetWhitelistItems(description), expected) << text;
  }
}

// The plug-in table as the factory sees it: instances by name, nothing else.
class PluginTable : public Common::Plugin::ManagerInterface {
 public:
  std::map<std::string, std::shared_ptr<Common::Plugin::Instance>> m_instances;

  void Start() override {}
  void Stop() override {}
  bool IsAlive() const override { return true; }
  bool IsEnabled() const override { return true; }
  bool ConfigChanges() override { return false; }
  void setConfigChanged(bool) override {}
  std::vector<std::string> getRunningPluginNames() override { return {}; }
  std::vector<Common::Plugin::InstanceMetadata> getPluginInstanceMetadata() override { return {}; }
  std::shared_ptr<Common::Plugin::Instance> getPluginInstanceByName(const std::string& name) override {
    const auto found = m_instances.find(name);
    return found == m_instances.end() ? nullptr : found->second;
  }
};

class FactoryPlugins : public ::testing::Test {
 protected:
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

  TestSupport::TempDir m_temp;
  PluginTest::ConfigDirectory m_config{m_temp};
  Common::DriverTools m_tools;
};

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
  ASSERT_TRUE(groups[0]->DoCalculations());
  nlohmann::json messages;
  groups[0]->Serialize(messages);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0]["groupName"], "Load") << messages.dump();
}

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
  EXPECT_EQ(errors[0].rfind("Unable to create the plugin metric group load. It will not be collected. Error: ", 0), 0u)
      << errors[0];
  EXPECT_GT(errors[0].size(), std::string("Unable to create the plugin metric group load. It will not be collected. "
                                          "Error: ")
                                  .size())
      << "the reason is named";
}

}  // namespace

TEST(Factory, NfsAndDiskInventoryRows) {
  // Each with resources asked for and a high-resolution twin asked for: NFS
  // and NFS_IO get twins, Disk_Inventory none; only NFS_IO keeps the flag.
  Common::DriverTools tools;
  tools.SetHiResIntervalMS(5000);
  std::vector<MetricGroupDescription> descriptions;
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
  const std::vector<bool> resources = {groups[0]->GetCollectResources(), groups[1]->GetCollectResources(),
                                       groups[2]->GetCollectResources(), groups[3]->GetCollectResources(),
                                       groups[4]->GetCollectResources()};
  EXPECT_EQ(resources, (std::vector<bool>{false, false, true, true, false}));
}

TEST(Factory, ProcessDataRow) {
  // The runtime's process data settings reach the group; resources asked
  // for and a twin asked for give neither.
  Common::DriverTools tools;
  tools.SetHiResIntervalMS(5000);
  Common::Config::Collection::ProcessDataConfig settings;
  settings.Parse({{"GroupName", "Process_Data"}, {"Config", "cpu,5"}, {"Workloads", "Command"}, {"FullCmd", "true"}});
  tools.SetProcessDataConfiguration(settings);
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
