#pragma once

#include <string>

namespace System {

// The prefix put in front of every host path (for example "/host" when the
// agent reads a host's /proc and /sys from inside a container). Read anew on
// every call; empty when XKT_FS_PREFIX is not set.
std::string getFSPrefix();

}  // namespace System
