#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/Plugin/InstanceMetadata.h"

namespace Common::Utils {
class Wakeup;
}

namespace Common::Plugin {

class Instance;

// What the runtime needs of the plug-in manager: start and stop its monitor
// thread, tell whether it runs, report the plug-ins it knows and whether that
// set changed. The runtime tools hold the manager through this interface; the
// manager class implements it.
class ManagerInterface {
 public:
  virtual ~ManagerInterface() = default;

  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsAlive() const = 0;
  virtual bool IsEnabled() const = 0;
  virtual bool ConfigChanges() = 0;
  virtual void setConfigChanged(bool changed) = 0;
  // Names of the plug-ins in the manager's table, in name order.
  virtual std::vector<std::string> getRunningPluginNames() = 0;
  virtual std::vector<InstanceMetadata> getPluginInstanceMetadata() = 0;
  // The instance of exactly that name, or an empty pointer.
  virtual std::shared_ptr<Instance> getPluginInstanceByName(const std::string& name) = 0;
  // A wake-up to raise whenever the changed flag is raised and when the
  // monitor thread ends, so that the runtime need not poll; set before
  // Start, may be null. A manager without a thread of its own ignores it.
  virtual void SetChangeWakeup(Utils::Wakeup* /*wakeup*/) {}
};

}  // namespace Common::Plugin
