/*
 * Tests PluginGroup, which on GatherStatistics runs its bound plug-in Instance, converts the
 * output and appends the cycle's messages on Serialize. The fixture sets up a configuration
 * directory, debug log capture, the fixture plug-in instance with its host GUID cached, and a
 * 60-second group. A cycle is setPluginInstance, then GatherStatistics and DoCalculations, then
 * Serialize. The tests cover the first cycle's output, failed runs, groups with no instance bound,
 * and construction without an identifier cache.
 */
#include "common/groups/PluginGroup.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "PluginGroupFixture.h"
#include "PluginTestSupport.h"
#include "common/Plugin/Instance.h"
#include "common/Plugin/Manager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Common::Groups::PluginGroup;
using Common::Logging::debug;
using Common::Logging::error;
using nlohmann::json;

// The exact debug line logged on every GatherStatistics while no instance is bound.
constexpr const char* UNBOUND = "Unable to collect, plugin instance not linked to this instance";

// m_group is declared last so it is built after DiskUsageInstance has written the identifier
// cache; its construction fails without a cache.
class PluginGroupTest : public ::testing::Test {
 protected:
  TestSupport::TempDir m_temp;
  PluginTest::ConfigDirectory m_config{m_temp};
  TestSupport::LogCapture m_log{debug};
  std::shared_ptr<Common::Plugin::Instance> m_instance = PluginGroupFixture::DiskUsageInstance(m_temp, m_config);
  PluginGroup m_group{boost::posix_time::seconds(60), "disk_usage", "metrics", false};
};

TEST_F(PluginGroupTest, OneCycleSerializesTheConvertedMessages) {
  m_group.setPluginInstance(m_instance);
  m_group.GatherStatistics();
  EXPECT_TRUE(m_group.DoCalculations());
  m_group.PostProcess();

  json messages;
  m_group.Serialize(messages);
  EXPECT_EQ(messages, json::parse(PluginGroupFixture::FIRST_CYCLE)) << messages.dump(1);
  EXPECT_EQ(m_instance->getState(), Common::Plugin::RUNNING);
  // The fixture plug-in prints a line that does not parse. That line is logged as an error while
  // the run stays RUNNING and the other lines still convert.
  EXPECT_TRUE(m_log.Contains(error, "Failed to parse output disk usage: not available from plugin disk_usage"));

  // Serialize never consumes the cycle's messages.
  m_group.Serialize(messages);
  // Serialize appends to what it is given, so the second call adds the same five messages again,
  // giving 10.
  EXPECT_EQ(messages.size(), 10u);
}

// The first GatherStatistics leaves five messages, so every empty result in the loop shows that a
// later cycle replaced them.
TEST_F(PluginGroupTest, FailedRunOrOnlyInvalidLinesSendNothing) {
  m_group.setPluginInstance(m_instance);
  m_group.GatherStatistics();

  struct Row {
    const char* reason;
    const char* body;  // empty: the command does not exist
    Common::Plugin::State state;
  };
  const Row rows[] = {
      {"no output", "exit 0\n", Common::Plugin::STATE_ERROR},
      {"only invalid lines: a run with output, nothing to convert", "echo '{\"groupName\": 1}'\n",
       Common::Plugin::RUNNING},
      {"missing command", "", Common::Plugin::STATE_ERROR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const fs::path script = m_temp.path() / "next.sh";
    // The previous row's script is removed first, so the missing-command row finds no file at the
    // path.
    fs::remove(script);
    if (*row.body != '\0') {
      PluginTest::WriteScript(script, row.body);
    }
    m_instance->setPluginDefinition(json{{"name", "disk_usage"}, {"pluginLocation", script.string()}});
    m_group.GatherStatistics();
    json messages = json::array();
    m_group.Serialize(messages);
    EXPECT_EQ(messages, json::array()) << "the previous cycle's messages are gone";
    EXPECT_EQ(m_instance->getState(), row.state);
  }
}

// The factory binds what the manager's table holds at build time; a plug-in
// dropped just before leaves nothing to bind.
TEST_F(PluginGroupTest, GroupOfADroppedPluginStaysUnbound) {
  // The definitions directory is created empty, so after the scan the manager knows no disk_usage
  // and the group has nothing to collect from.
  const fs::path definitions = m_config.root() / Common::Plugin::PLUGIN_DEFINITION_LOCATION;
  fs::create_directories(definitions);
  Common::Plugin::Manager manager(m_config.DefinitionSchema(), definitions.string(), std::chrono::minutes(1));
  manager.ScanDefinitions();

  m_group.setPluginInstance(manager.getPluginInstanceByName("disk_usage"));
  for (int cycle = 0; cycle < 2; ++cycle) {
    m_group.GatherStatistics();
    json messages = json::array();
    m_group.Serialize(messages);
    EXPECT_EQ(messages, json::array());
  }
  // The count grows with each unbound GatherStatistics: 2 after the loop, 3 after the unbinding
  // below.
  EXPECT_EQ(m_log.Count(debug, UNBOUND), 2u) << "logged on every cycle";

  // Binding an instance later makes the group collect; unbinding stops it.
  m_group.setPluginInstance(m_instance);
  m_group.GatherStatistics();
  json messages = json::array();
  m_group.Serialize(messages);
  EXPECT_EQ(messages.size(), 5u);
  m_group.setPluginInstance(nullptr);
  m_group.GatherStatistics();
  EXPECT_EQ(m_log.Count(debug, UNBOUND), 3u);
}

TEST_F(PluginGroupTest, UnusableIdentifierCacheFailsConstruction) {
  // Without the cache file the constructor throws std::runtime_error.
  fs::remove(m_config.IdentifierCache());
  EXPECT_THROW(PluginGroup(boost::posix_time::seconds(60), "x", "metrics", false), std::runtime_error);
}

}  // namespace
