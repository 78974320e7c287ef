#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics/MetricGroup.h"
#include "common/metrics/MetricGroupDescription.h"

namespace Common {
class DriverTools;
}

namespace System {

// Interval of the container and pod property groups when no override is set.
inline constexpr std::uint32_t DEFAULT_PROPERTIES_INTERVAL = 60000;
inline constexpr const char* CONTAINER_PROPERTIES_GROUPNAME = "Container_Properties";
inline constexpr const char* POD_PROPERTIES_GROUPNAME = "Pod_Properties";
inline constexpr const char* CONTAINER_PROPERTIES_INTERVAL_ENV_VAR = "XKT_CONTAINER_PROPERTIES_INTERVAL";
inline constexpr const char* POD_PROPERTIES_INTERVAL_ENV_VAR = "XKT_POD_PROPERTIES_INTERVAL";
// Set to anything, the empty text included, it keeps configured intervals
// from being checked against the supported ones.
inline constexpr const char* NO_INTERVAL_VALIDATION_ENV_VAR = "NO_INTERVAL_VALIDATION";

// The texts the property-interval variables accept, in milliseconds. Exact,
// case-sensitive match.
extern const std::map<std::string, std::uint32_t> intervalOverrides;

// Turns configured group descriptions into the metric groups the scheduler
// runs. The configured name picks the kind from one table; a name the table
// does not know is looked up as a plug-in. Keeps no state between calls.
class MetricGroupFactory {
 public:
  using GroupList = std::vector<std::shared_ptr<Common::Metrics::MetricGroup>>;

  // Validates each description in place (unless NO_INTERVAL_VALIDATION is
  // set) and builds its groups, a high-resolution twin right after its first
  // instance where the kind has one. A group whose construction throws ends
  // the call with that exception, except a plug-in group: that one is logged
  // and left out, so that one broken plug-in never keeps the host's groups
  // from running.
  static GroupList Create(std::vector<Common::Metrics::MetricGroupDescription>& descriptions,
                          Common::DriverTools& tools);

  static std::uint32_t getContainerPropertiesInterval();
  static std::uint32_t getPodPropertiesInterval();
};

// The optional configuration of a description as a list of names: split at
// ",", a run of adjacent commas counting as one separator, a leading or
// trailing comma giving an empty item, nothing trimmed; empty text, empty
// list.
std::vector<std::string> GetWhitelistItems(const Common::Metrics::MetricGroupDescription& description);

}  // namespace System
