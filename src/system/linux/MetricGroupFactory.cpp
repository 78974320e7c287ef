/*
 * Turns configured metric-group descriptions into the collection groups the agent runs, in
 * description order. Create looks each name up first among the container kinds, then among the
 * host and process kinds, and last among the plug-ins the manager knows, and ignores a name that
 * none of them matches. Both tables hold builder functions that take the description, the interval
 * and the driver tools, so a high-resolution twin is the same builder called again with the tools'
 * high-resolution interval. While building container kinds, Create records the topics for the
 * container and pod property groups, which it appends after all descriptions; their intervals come
 * from environment overrides.
 */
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
#include "system/linux/pods/PodConstants.h"

namespace System {

// Exact, case-sensitive text only, read by getOverrideInterval: "15m" gives 900000 ms, while
// "30m", "1H" or " 1m" fall back to DEFAULT_PROPERTIES_INTERVAL with an error logged.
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

// One row of GroupTable; hiResTwin decides whether a description that asks for high resolution
// gets a second group on the tools' high-resolution interval, and a row with false ignores that
// request.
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
  // A function-local static, built once on its first call; the language makes that first
  // construction safe even if two threads call at once, and the references and GroupKind pointers
  // handed out stay valid for the rest of the program.
  static const std::vector<GroupKind> table = {
      {"CPU", true,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::CPUProcessorGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(),
                                                            d.GetCollectResources());
       }},
      {"Disk_Inventory", false,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         // Unlike CPU, this and several other rows pass false rather than the description's
         // collect-resources setting.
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
      {"Disk_Space", false,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         auto group = std::make_shared<Groups::DiskSpaceGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(),
                                                               d.GetCollectResources());
         // An empty optional config yields no items, so no name is added; ",nfs" adds an empty
         // name first, since GetWhitelistItems keeps a leading empty item.
         for (const auto& item : GetWhitelistItems(d)) {
           group->AddWhitelistName(item);
         }
         return group;
       }},
      {"File_System_Inventory", false,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::FileSystemGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(), false);
       }},
      {"Network_IO", true,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::NetworkGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(),
                                                       d.GetCollectResources());
       }},
      {"Kernel_Queue", true,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::KernelQueueGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(), false);
       }},
      {"Kernel_Details", true,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::KernelDetailsGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(), false);
       }},
      {"Disk_IO", true,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         auto group =
             std::make_shared<Groups::IOGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(), d.GetCollectResources(),
                                               d.GetCollectPartitions(), d.GetReduceByPair());
         // Empty items (",," or a trailing comma) are dropped by the group.
         for (const auto& name : GetWhitelistItems(d)) {
           group->AddNameToWhitelist(name);
         }
         return group;
       }},
      {"Memory", true,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::LinuxMemoryGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(), false);
       }},
      {"System_Properties", false,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools& tools) {
         // The only builder that uses the tools' interrupt descriptor; Process_Data below is the
         // only one that uses their process-data configuration.
         return std::make_shared<Groups::SystemPropertyGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(), false,
                                                              tools.GetInterruptDescriptor());
       }},
      {"Process_Data", false,
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools& tools) {
         return std::make_shared<Groups::ProcessDataGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(), false,
                                                           tools.GetProcessDataConfiguration());
       }},
  };
  return table;
}

// The "Docker_" descriptions: one row per name, with a pod builder and a
// container builder (each built again on the high-resolution interval for
// its twin), chosen by the description's collection type. An empty slot
// builds nothing and logs nothing.
struct ContainerGroupKind {
  const char* name;
  Builder pods;        // named with its fixed pod group name
  Builder containers;  // named with the configured name
};

// Kept apart from GroupTable because each name builds up to two groups and records topics; Create
// searches this table first, so a name in both tables would be built as a container kind.
const std::vector<ContainerGroupKind>& ContainerGroupTable() {
  static const std::vector<ContainerGroupKind> table = {
      {"Docker_CPU",
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::PodCPUGroup>(interval, System::Pod::Constants::CPU::GROUP_NAME,
                                                      d.GetKafkaTopic(), d.GetCollectResources(),
                                                      d.GetCollectionType());
       },
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::DockerCPUGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(),
                                                         d.GetCollectResources(), d.GetCollectionType());
       }},
      {"Docker_Memory",
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::PodMemoryGroup>(interval, System::Pod::Constants::Memory::GROUP_NAME,
                                                         d.GetKafkaTopic(), d.GetCollectResources(),
                                                         d.GetCollectionType());
       },
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::DockerMemoryGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(),
                                                            d.GetCollectResources(), d.GetCollectionType());
       }},
      {"Docker_Disk_IO",
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::PodDiskIOGroup>(interval, System::Pod::Constants::Disk::SUMMARY_GROUP_NAME,
                                                         d.GetKafkaTopic(), d.GetCollectResources(),
                                                         d.GetCollectionType());
       },
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::DockerDiskIOGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(),
                                                            d.GetCollectResources(), d.GetCollectionType());
       }},
      {"Docker_Network_IO",
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::PodNetworkIOGroup>(
             interval, System::Pod::Constants::Network::SUMMARY_GROUP_NAME, d.GetKafkaTopic(), d.GetCollectResources(),
             d.GetCollectionType());
       },
       [](const MetricGroupDescription& d, boost::posix_time::time_duration interval, Common::DriverTools&) {
         return std::make_shared<Groups::DockerNetworkIOGroup>(interval, d.GetGroupName(), d.GetKafkaTopic(),
                                                               d.GetCollectResources(), d.GetCollectionType());
       }},
  };
  return table;
}

// Linear, case-sensitive scan that returns the first row whose name equals the given one, or null;
// the pointer refers into the static table and stays valid.
const ContainerGroupKind* FindContainerKind(const std::string& name) {
  for (const auto& kind : ContainerGroupTable()) {
    if (name == kind.name) {
      return &kind;
    }
  }
  return nullptr;
}

// The topics of the last "Docker_" descriptions that built a pod group and a
// container group; the property groups go to these topics.
struct ContainerTopics {
  // Overwritten by each later description that builds into that slot, so the last one wins; an
  // empty string, whether never set or set from an empty topic, leaves the matching property group
  // out.
  std::string pods;
  std::string containers;
};

void BuildContainerKind(const ContainerGroupKind& kind, const MetricGroupDescription& description,
                        boost::posix_time::time_duration interval, Common::DriverTools& tools,
                        MetricGroupFactory::GroupList& groups, ContainerTopics& topics) {
  using Common::Metrics::CollectionType;
  // Pods builds only the pod slot, Containers only the container slot, ContainersPods both in that
  // order, and any other type neither, recording no topic.
  const CollectionType type = description.GetCollectionType();
  const auto build = [&](const Builder& builder) {
    groups.push_back(builder(description, interval, tools));
    // Container kinds have no hiResTwin flag: every non-empty slot gets a twin whenever the
    // description asks for high resolution, so ContainersPods with HiRes adds four groups.
    if (description.GetHiRes()) {
      groups.push_back(builder(description, Milliseconds(tools.GetHiResIntervalMS()), tools));
    }
  };
  if ((type == CollectionType::Pods || type == CollectionType::ContainersPods) && kind.pods) {
    topics.pods = description.GetKafkaTopic();
    build(kind.pods);
  }
  if ((type == CollectionType::Containers || type == CollectionType::ContainersPods) && kind.containers) {
    topics.containers = description.GetKafkaTopic();
    build(kind.containers);
  }
}

// The same first-exact-match scan as FindContainerKind, over GroupTable; a name differing only in
// case, such as "cpu", finds nothing and drops to the plug-in lookup.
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
  // The description's name is the plug-in instance name; a description naming neither a table kind
  // nor a loaded plug-in ends here and is logged at debug by Create.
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

// Looks the text up in intervalOverrides; anything unlisted, including an empty string, logs an
// error and returns DEFAULT_PROPERTIES_INTERVAL instead of failing.
std::uint32_t getOverrideInterval(const std::string& text) {
  const auto found = intervalOverrides.find(text);
  if (found != intervalOverrides.end()) {
    return found->second;
  }
  Log::Get()(error) << "Invalid interval override value: " << text << ". Using default interval value of "
                    << DEFAULT_PROPERTIES_INTERVAL << " milliseconds";
  return DEFAULT_PROPERTIES_INTERVAL;
}

// An unset variable gives the default silently; a set one is logged at debug and mapped through
// getOverrideInterval, and the result is logged too, so "1h" logs and returns 3600000.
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

// Splits the description's optional config on commas into whitelist names, in order, without
// trimming spaces.
std::vector<std::string> GetWhitelistItems(const MetricGroupDescription& description) {
  std::vector<std::string> items;
  const std::string& text = description.GetOptionalConfig();
  if (text.empty()) {
    return items;
  }
  // A run of commas is one separator: "ext,,xfs" must not hold an empty item,
  // which would keep every file-system type. Only a comma at either end
  // leaves an empty item there.
  std::string::size_type start = 0;
  // Traces: "ext,,xfs" gives ext and xfs; ",a" gives an empty item then a; "a,," gives a then one
  // empty item; "," gives two empty items.
  for (;;) {
    const auto comma = text.find(',', start);
    if (comma == std::string::npos) {
      items.push_back(text.substr(start));
      return items;
    }
    // start is 0 only on the first pass, when the text begins with a comma; later passes start
    // past a run of commas, so comma > start always holds there.
    if (comma > start || start == 0) {
      items.push_back(text.substr(start, comma - start));
    }
    // Skips the whole run of commas; npos means the text ended in commas, which leaves exactly one
    // empty item however many there were.
    start = text.find_first_not_of(',', comma);
    if (start == std::string::npos) {
      items.emplace_back();
      return items;
    }
  }
}

// Read from the environment on every call, not cached.
std::uint32_t MetricGroupFactory::getContainerPropertiesInterval() {
  return PropertiesInterval(CONTAINER_PROPERTIES_INTERVAL_ENV_VAR, "container");
}

std::uint32_t MetricGroupFactory::getPodPropertiesInterval() {
  return PropertiesInterval(POD_PROPERTIES_INTERVAL_ENV_VAR, "pod");
}

MetricGroupFactory::GroupList MetricGroupFactory::Create(std::vector<MetricGroupDescription>& descriptions,
                                                         Common::DriverTools& tools) {
  auto& log = Log::Get();
  // Any value, even an empty one, turns validation off; then Validate is not called and a zero
  // interval is built as a zero-length interval instead of being skipped.
  const bool validate = std::getenv(NO_INTERVAL_VALIDATION_ENV_VAR) == nullptr;
  GroupList groups;
  ContainerTopics containerTopics;

  for (auto& description : descriptions) {
    if (validate) {
      description.Validate();
      if (description.GetCollectionInterval() == 0) {
        log(info) << description.GetGroupName() << " metric group collection is disabled.";
        continue;
      }
    }
    // The configured interval in milliseconds, so 60000 becomes one minute; twins use the tools'
    // high-resolution interval instead.
    const auto interval = Milliseconds(description.GetCollectionInterval());

    if (const ContainerGroupKind* kind = FindContainerKind(description.GetGroupName())) {
      BuildContainerKind(*kind, description, interval, tools, groups, containerTopics);
      continue;
    }

    if (const GroupKind* kind = FindKind(description.GetGroupName())) {
      // Exceptions from table builders are not caught here and leave Create; only the plug-in path
      // below is guarded.
      groups.push_back(kind->build(description, interval, tools));
      if (kind->hiResTwin && description.GetHiRes()) {
        groups.push_back(kind->build(description, Milliseconds(tools.GetHiResIntervalMS()), tools));
      }
      continue;
    }

    GroupPtr plugin;
    // A failing plug-in lookup or construction costs only this description: it is logged at error
    // level and the remaining descriptions are still built.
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
    // Logged at debug only, so a misspelt name such as "Cpu" is dropped without an error in the
    // log.
    log(debug) << "Metric group " << description.GetGroupName() << " is unknown and will be ignored.";
  }

  // The property groups go last, on the topics of the last descriptions that
  // built a container, respectively a pod group: never validated, no twins.
  if (!containerTopics.containers.empty()) {
    // Its interval comes from CONTAINER_PROPERTIES_INTERVAL_ENV_VAR, read now: "5m" gives 300000
    // ms, and an unset variable gives DEFAULT_PROPERTIES_INTERVAL.
    groups.push_back(std::make_shared<Groups::ContainerPropertyGroup>(Milliseconds(getContainerPropertiesInterval()),
                                                                      CONTAINER_PROPERTIES_GROUPNAME,
                                                                      containerTopics.containers, false));
  }
  // The pod property group follows the container one, so when both are built the container
  // property group is second to last.
  if (!containerTopics.pods.empty()) {
    groups.push_back(std::make_shared<Groups::PodPropertyGroup>(Milliseconds(getPodPropertiesInterval()),
                                                                POD_PROPERTIES_GROUPNAME, containerTopics.pods, false));
  }

  // Order: description order, each group before its twin, pod groups before container groups for
  // one description, property groups last.
  return groups;
}

}  // namespace System
