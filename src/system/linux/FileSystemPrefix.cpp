/*
 * Reads XKT_FS_PREFIX from the environment on each call and returns an empty string when it is
 * unset; only getFSPrefix logs the value it found, at debug level.
 */
#include "system/linux/FileSystemPrefix.h"

#include <cstdlib>

#include "common/logging/Log.h"

namespace System {

std::string getFSPrefixQuietly() {
  const char* value = std::getenv("XKT_FS_PREFIX");
  return value == nullptr ? std::string() : std::string(value);
}

std::string getFSPrefix() {
  const char* value = std::getenv("XKT_FS_PREFIX");
  if (value == nullptr) {
    return {};
  }
  Common::Logging::Log::Get()(Common::Logging::debug) << "Environment variable 'XKT_FS_PREFIX' value: " << value;
  return value;
}

}  // namespace System
