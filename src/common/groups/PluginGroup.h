#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/Plugin/MessageConverter.h"
#include "common/metrics/MetricGroup.h"

namespace Common::Plugin {
class Instance;
}

namespace Common::Groups {

// The metric group of one plug-in: each cycle runs the plug-in once and
// hands its converted messages to the Kafka client as they are. The base
// class's record list stays unused.
class PluginGroup : public Common::Metrics::MetricGroup {
 public:
  // Throws what building the message converter throws (an unusable
  // identifier cache or schema).
  PluginGroup(boost::posix_time::time_duration collectionInterval, const std::string& name, const std::string& topic,
              bool collectResources);
  ~PluginGroup() override;

  // Appends a copy of this cycle's messages; the messages stay.
  void Serialize(nlohmann::json& messages) const override;
  void GatherStatistics() override;
  bool DoCalculations() override { return true; }
  // An empty pointer (the plug-in was dropped before the group was built)
  // leaves the group unbound: it then sends nothing.
  virtual void setPluginInstance(const std::shared_ptr<Common::Plugin::Instance>& instance);

 private:
  std::shared_ptr<Common::Plugin::Instance> m_pluginInstance;
  std::vector<nlohmann::json> m_messages;
  Common::Plugin::MessageConverter m_converter;
};

}  // namespace Common::Groups
