/*
 * Runs one plug-in per collection cycle and keeps the JSON messages it produced for serialization.
 * GatherStatistics must run before Serialize: it empties m_messages, then, if an instance is
 * bound, runs the plug-in's data collection under that instance's run lock. If the run succeeds it
 * copies the plug-in's messages and passes them to m_converter, which was built from the same
 * collection interval. Serialize then appends whatever that cycle left behind.
 */
#include "common/groups/PluginGroup.h"

#include <nlohmann/json.hpp>

#include "common/Plugin/Instance.h"
#include "common/logging/Log.h"

namespace Common::Groups {

PluginGroup::PluginGroup(boost::posix_time::time_duration collectionInterval, const std::string& name,
                         const std::string& topic, bool collectResources)
    : MetricGroup(collectionInterval, name, topic, collectResources), m_converter(collectionInterval) {}

PluginGroup::~PluginGroup() = default;

void PluginGroup::setPluginInstance(const std::shared_ptr<Common::Plugin::Instance>& instance) {
  m_pluginInstance = instance;
}

void PluginGroup::GatherStatistics() {
  // Cleared first, so an unbound group or a failed run serializes nothing rather than repeating
  // the previous cycle's messages.
  m_messages.clear();
  if (!m_pluginInstance) {
    Common::Logging::Log::Get()(Common::Logging::debug)
        << "Unable to collect, plugin instance not linked to this instance";
    return;
  }
  {
    // Holding the run lock keeps another caller's run from replacing this
    // run's messages before they are copied.
    const auto runLock = m_pluginInstance->lockRun();
    if (!m_pluginInstance->doDataCollection()) {
      return;
    }
    m_messages = m_pluginInstance->getMessages();
  }
  // Runs after the run lock is released and works only on this group's own copy.
  m_converter.convertMessages(m_messages);
}

void PluginGroup::Serialize(nlohmann::json& messages) const {
  // Gives an empty incoming document array form before the messages are appended to it.
  if (messages.is_null()) {
    messages = nlohmann::json::array();
  }
  for (const auto& message : m_messages) {
    messages.push_back(message);
  }
}

}  // namespace Common::Groups
