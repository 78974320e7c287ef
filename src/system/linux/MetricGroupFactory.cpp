#include "system/linux/MetricGroupFactory.h"

#include <cstdlib>
#include <exception>
#include <functional>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/DriverTools.h"
#include "common/Plugin/ManagerFwd.h"
#include "common/groups/PluginGroup.h"
#include "common/logging/Log.h"
#include "system/linux/groups/CPUProcessorGroup.h"
#include "system/linux/groups/DiskInventoryGroup.h"
#include "system/linux/groups/NfsGroup.h"
#include "system/linux/groups/NfsIOGroup.h"
#include "system/linux/groups/ProcessDataGroup.h"

namespace System {

const std::map<std::string, std::uint32_t> intervalOverrides = {
    {"1m", 60000},
    {"5m", 300000},
    {"15m", 900000},
    {"1h", 3600000},
};

namespace {

using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::info;
using Common::Logging::Log;
using Common::Metrics::MetricGroup;
using Common::Metrics::MetricGroupDescription;
using GroupPtr = std::shared_ptr<MetricGroup>;

// Everything a builder needs besides the description: the interval to use
// (the configured one, or the high-resolution one for a twin) and the tools.
using Builder =
    std::function<GroupPtr(const MetricGroupDescription&, boost::posix_time::time_duration, Common::DriverTools&)>;

struct GroupKind {
  const char* name;
  bool hiResTwin;
  Builder build;
};

boost::posix_time::time_duration Milliseconds(std::uint32_t milliseconds) {
  return boost::posix_time::milliseconds(static_cast<std::int64_t>(milliseconds));
}

// One row per group kind, matched by exact configured name in this order.
// Each host, process and container group adds its row here.
const std::vector<GroupKind>& GroupTable() {
  static const std::vector<GroupKind> table = {
      {"CPU", true,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::CPUProcessorGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(),
                                                            d.GetCollectResources());
       }},
      {"Disk_Inventory", false,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::DiskInventoryGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(), false);
       }},
      {"NFS", true,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::NfsGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(), false);
       }},
      {"NFS_IO", true,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::NfsIOGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(),
                                                     d.GetCollectResources());
       }},
      {"Process_Data", false,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools& tools) {
         return std::make_shared<Groups::ProcessDataGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(), false,
                                                           tools.GetProcessDataConfiguration());
       }},
  };
  return table;
}

const GroupKind* FindKind(const std::string& name) {
  for (const auto& kind : GroupTable()) {
    if (name == kind.name) {
      return &kind;
    }
  }
  return nullptr;
}

// A group bound to the plug-in instance of that name, or null when the
// manager is absent or knows no such plug-in. Plug-in groups get no
// high-resolution twin.
GroupPtr BuildPluginGroup(const MetricGroupDescription& description, boost::posix_time::time_duration interval,
                          Common::DriverTools& tools) {
  Common::Plugin::ManagerInterface* manager = tools.PluginManager();
  if (manager == nullptr || !manager->getPluginInstanceByName(description.GetGroupName())) {
    return nullptr;
  }
  auto group = std::make_shared<Common::Groups::PluginGroup>(
      interval, description.GetGroupName(), description.GetKafkaTopic(), description.GetCollectResources());
  // Looked up again: the monitor thread may have dropped the plug-in since,
  // and an unbound group then simply sends nothing.
  group->setPluginInstance(manager->getPluginInstanceByName(description.GetGroupName()));
  return group;
}

std::uint32_t getOverrideInterval(const std::string& text) {
  const auto found = intervalOverrides.find(text);
  if (found != intervalOverrides.end()) {
    return found->second;
  }
  Log::Get()(error) << "Invalid interval override value: " << text << ". Using default interval value of "
                    << DEFAULT_PROPERTIES_INTERVAL << " milliseconds";
  return DEFAULT_PROPERTIES_INTERVAL;
}

std::uint32_t PropertiesInterval(const char* variable, const char* wording) {
  const char* value = std::getenv(variable);
  if (value == nullptr) {
    return DEFAULT_PROPERTIES_INTERVAL;
  }
  Log::Get()(debug) << "Environment variable '" << variable << "' value: " << value;
  const std::uint32_t interval = getOverrideInterval(value);
  Log::Get()(debug) << "Using " << wording << " properties interval override value of " << interval << " milliseconds";
  return interval;
}

}  // namespace

std::vector<std::string> GetWhitelistItems(const MetricGroupDescription& description) {
  std::vector<std::string> items;
  const std::string& text = description.GetOptionalConfig();
  if (text.empty()) {
    return items;
  }
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    if (comma == std::string::npos) {
      items.push_back(text.substr(start));
      return items;
    }
    items.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::uint32_t MetricGroupFactory::getContainerPropertiesInterval() {
  return PropertiesInterval(CONTAINER_PROPERTIES_INTERVAL_ENV_VAR, "container");
}

std::uint32_t MetricGroupFactory::getPodPropertiesInterval() {
  return PropertiesInterval(POD_PROPERTIES_INTERVAL_ENV_VAR, "pod");
}

MetricGroupFactory::GroupList MetricGroupFactory::Create(std::vector<MetricGroupDescription>& descriptions,
                                                         Common::DriverTools& tools) {
  auto& log = Log::Get();
  const bool validate = std::getenv(NO_INTERVAL_VALIDATION_ENV_VAR) == nullptr;
  GroupList groups;

  for (auto& description : descriptions) {
    if (validate) {
      description.Validate();
      if (description.GetCollectionInterval() == 0) {
        log(info) << description.GetGroupName() << " metric group collection is disabled.";
        continue;
      }
    }
    const auto interval = Milliseconds(description.GetCollectionInterval());

    if (const GroupKind* kind = FindKind(description.GetGroupName())) {
      groups.push_back(kind->build(description, interval, tools));
      if (kind->hiResTwin && description.GetHiRes()) {
        groups.push_back(kind->build(description, Milliseconds(tools.GetHiResIntervalMS()), tools));
      }
      continue;
    }

    GroupPtr plugin;
    try {
      plugin = BuildPluginGroup(description, interval, tools);
    } catch (const std::exception& e) {
      log(error) << "Unable to create the plugin metric group " << description.GetGroupName()
                 << ". It will not be collected. Error: " << e.what();
      continue;
    }
    if (plugin) {
      groups.push_back(std::move(plugin));
      continue;
    }
    log(debug) << "Metric group " << description.GetGroupName() << " is unknown and will be ignored.";
  }

  return groups;
}

}  // namespace System
