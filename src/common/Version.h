#pragma once

#include <string>

namespace Common {

// Release of the agent. Reported by --version, the heartbeat and the start-up lines.
inline constexpr int VERSION_MAJOR = 2;
inline constexpr int VERSION_MINOR = 24;
inline constexpr int VERSION_PATCH = 1;

// The release as "major.minor.patch".
inline std::string GetVersionString() {
  return std::to_string(VERSION_MAJOR) + "." + std::to_string(VERSION_MINOR) + "." + std::to_string(VERSION_PATCH);
}

}  // namespace Common
