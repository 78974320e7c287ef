#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "PluginTestSupport.h"
#include "common/Plugin/Instance.h"
#include "support/TempDir.h"

namespace PluginGroupFixture {

// The GUID the identifier cache already holds for the fixture's host.
constexpr const char* HOST_GUID = "3b241101-e2bb-4255-8caf-4136c566a962";

// The fixture plug-in (tests/fixtures/plugin/plugins/disk_usage.sh), copied
// into the test's directory, with its host already in the identifier cache so
// that its GUID is known.
inline std::shared_ptr<Common::Plugin::Instance> DiskUsageInstance(const TestSupport::TempDir& temp,
                                                                   const PluginTest::ConfigDirectory& config) {
  PluginTest::WriteFile(config.IdentifierCache(),
                        std::string(R"([{"guid":")") + HOST_GUID + R"(","identifier":"host-a"}])");
  const std::filesystem::path script = temp.path() / "disk_usage.sh";
  std::filesystem::copy_file(std::filesystem::path(DARNU_FIXTURES_DIR) / "plugin" / "plugins" / "disk_usage.sh",
                             script);
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  const nlohmann::json definition{{"name", "disk_usage"}, {"pluginLocation", script.string()}};
  return std::make_shared<Common::Plugin::Instance>("disk_usage", script.string(), definition,
                                                    (temp.path() / "disk_usage.json").string());
}

// What the first cycle of a 60-second group over the fixture plug-in hands
// to the Kafka client: the three valid lines converted, then the host's
// properties record and the disk summary.
constexpr const char* FIRST_CYCLE = R"([
  {"expected_interval": 60000, "groupName": "Disk_By_Resource", "guid": "3b241101-e2bb-4255-8caf-4136c566a962",
   "interval": 60000, "metrics": [{"metricName": "used", "value": 10}],
   "properties": [{"property_name": "Resource", "property_value": "sda"},
                  {"property_name": "new_data", "property_value": "true"}]},
  {"expected_interval": 60000, "groupName": "Disk_By_Resource", "guid": "3b241101-e2bb-4255-8caf-4136c566a962",
   "interval": 60000, "metrics": [{"metricName": "used", "value": 20}],
   "properties": [{"property_name": "Resource", "property_value": "sdb"},
                  {"property_name": "new_data", "property_value": "true"}]},
  {"expected_interval": 60000, "groupName": "Load", "interval": 60000,
   "metrics": [{"metricName": "avg", "value": 1.5}],
   "properties": [{"property_name": "new_data", "property_value": "true"}]},
  {"expected_interval": 60000, "groupName": "System_Properties", "guid": "3b241101-e2bb-4255-8caf-4136c566a962",
   "interval": 60000, "metrics": [],
   "properties": [{"property_name": "new_data", "property_value": "true"},
                  {"property_name": "System_Name", "property_value": "Plugin"},
                  {"property_name": "Node_Name", "property_value": "host-a"},
                  {"property_name": "Virtualization", "property_value": "Plugin"}]},
  {"expected_interval": 60000, "groupName": "Disk_Summary", "guid": "3b241101-e2bb-4255-8caf-4136c566a962",
   "interval": 60000, "metrics": [],
   "properties": [{"property_name": "new_data", "property_value": "true"}]}
])";

}  // namespace PluginGroupFixture
