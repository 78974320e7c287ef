#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"
#include "system/linux/utility/NetworkAdapterAttributes.h"

namespace System::Groups {

// Names the interface prefixes (comma-separated, letter case ignored) the
// network group reports; unset, it reports physical adapters only.
inline constexpr const char* NETWORK_RESOURCES_ENV_VAR = "XKT_NETWORK_RESOURCES";

// Not a bridge, loopback or tunnel, linked to itself and not a vxlan, tested
// in that order (the loopback and tunnel tests log when they hold).
bool IsPhysicalAdapter(const System::Utility::NetworkAdapterAttributes& attributes);

// The "Network_IO" group: traffic of the host's interfaces since the previous
// cycle, from process 1's network counter table. One
// "Network_IO_By_Interface" record per selected interface when resources are
// collected, and a "Network_IO_Summary" over all selected ones. The first
// reading only serves as the base of the next difference.
class NetworkGroup : public Common::Metrics::MetricGroup {
 public:
  using Counters = std::vector<std::uint64_t>;

  // Reads XKT_NETWORK_RESOURCES, here only.
  NetworkGroup(boost::posix_time::time_duration interval, const std::string& groupName, const std::string& streamTopic,
               bool collectResources);
  ~NetworkGroup() override;

  void GatherStatistics() override;
  // True when the cycle produced records.
  bool DoCalculations() override;

  // The interface's adapter attributes, read from /sys the first time the
  // interface is met and kept for the group's life.
  virtual const System::Utility::NetworkAdapterAttributes& GetAttributes(const std::string& name);

 private:
  bool IsSelected(const std::string& name, const System::Utility::NetworkAdapterAttributes& attributes) const;

  std::vector<std::string> m_whitelist;
  std::string m_procNetDevFilename;
  std::map<std::string, System::Utility::NetworkAdapterAttributes> m_attributes;
  boost::posix_time::ptime m_lastRead;
  std::map<std::string, Counters> m_previous;
};

}  // namespace System::Groups
