#pragma once

// Directory walking shared by container and pod discovery. A walk lists every
// cgroup directory of four controllers on every cycle, so these read the
// directory with readdir and stat only what the entry type leaves open.

#include <string>
#include <vector>

namespace System::Utility {

// The entries of a directory that are directories (links followed), as full
// paths in listing order. An entry whose status cannot be read (it vanished)
// is not a directory; a directory that cannot be listed raises
// std::filesystem::filesystem_error, which ends a discovery walk.
std::vector<std::string> Subdirectories(const std::string& directory);

// The text after the last "/" (the whole text when there is none).
std::string LastComponent(const std::string& path);

// Whether the path is a directory, links followed; a missing path is not.
bool IsDirectoryPath(const std::string& path);

}  // namespace System::Utility
