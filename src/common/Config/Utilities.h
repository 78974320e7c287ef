#pragma once

#include <string>

namespace Common::Config {

// Directory used when nothing was set before the first read.
inline constexpr const char* DEFAULT_ROOT_CONFIGURATION_DIRECTORY = "/etc/darnu/collector/";

// Process-wide directory of the property files and, below it, the plug-in files.
// Set on the main thread during start-up, before any reader exists, so it has no lock.
// A non-empty directory is stored with a trailing separator ("/" is appended unless it
// already ends with "/" or "\").
void SetRootConfigurationDirectory(const std::string& directory);

// The stored directory. When nothing (or the empty text) was set, the first call stores the
// default and logs it at debug severity; later calls return it silently.
std::string GetRootConfigurationDirectory();

}  // namespace Common::Config
