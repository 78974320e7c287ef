#pragma once

#include <string>

namespace System {

// The prefix put in front of every host path (for example "/host" when the
// agent reads a host's /proc and /sys from inside a container). Read anew on
// every call; empty when XKT_FS_PREFIX is not set.
std::string getFSPrefix();
// The same without the debug line: for what is derived from the prefix once
// and only checks that the prefix it was derived under still holds.
std::string getFSPrefixQuietly();

}  // namespace System
