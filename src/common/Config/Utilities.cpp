/*
 * Keeps the process-wide configuration directory in one global string. The setter normalises it,
 * and the getter fills in the default on first use.
 */
#include "common/Config/Utilities.h"

#include "common/logging/Log.h"

namespace Common::Config {

std::string m_RootConfiguationDirectory;

void SetRootConfigurationDirectory(const std::string& directory) {
  m_RootConfiguationDirectory = directory;
  // "/etc" becomes "/etc/". An empty directory stays empty, so the getter later substitutes the
  // default.
  if (!m_RootConfiguationDirectory.empty() && m_RootConfiguationDirectory.back() != '/' &&
      m_RootConfiguationDirectory.back() != '\\') {
    m_RootConfiguationDirectory += "/";
  }
}

std::string GetRootConfigurationDirectory() {
  if (m_RootConfiguationDirectory.empty()) {
    Logging::Log::Get()(Logging::debug) << "Configuration file path: " << DEFAULT_ROOT_CONFIGURATION_DIRECTORY;
    m_RootConfiguationDirectory = DEFAULT_ROOT_CONFIGURATION_DIRECTORY;
  }
  return m_RootConfiguationDirectory;
}

}  // namespace Common::Config
