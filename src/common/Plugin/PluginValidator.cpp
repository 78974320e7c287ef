#include "common/Plugin/PluginValidator.h"

#include <cstdint>
#include <exception>
#include <iostream>

#include <nlohmann/json.hpp>

#include "common/Plugin/Instance.h"
#include "common/logging/Log.h"

namespace Common::Plugin {

namespace {

constexpr const char* VALIDATION_INSTANCE_NAME = "PluginValidation";

}  // namespace

bool PluginValidator::validate() {
  return validate(std::cout);
}

bool PluginValidator::validate(std::ostream& out) {
  std::uint64_t validCount = 0;
  std::uint64_t invalidCount = 0;
  bool ran = false;
  try {
    Instance instance(VALIDATION_INSTANCE_NAME, m_pluginScriptFile, nlohmann::json(), "");
    // A run that failed (missing command, no output) has been logged by the
    // instance; it must not pass as a clean test.
    ran = instance.doDataCollection();
    validCount = instance.getMessages().size();
    invalidCount = instance.getBadMessageCount();
  } catch (const std::exception& e) {
    Common::Logging::Log::Get()(Common::Logging::error)
        << "Plugin test of " << m_pluginScriptFile << " failed. Error: " << e.what();
    ran = false;
  }

  out << "Plugin test validation complete" << std::endl;
  out << "    Valid message count: " << validCount << std::endl;
  out << "  Invalid message count: " << invalidCount << std::endl;
  return ran && invalidCount == 0;
}

}  // namespace Common::Plugin
