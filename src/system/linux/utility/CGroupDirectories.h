#pragma once

// Directory walking shared by container and pod discovery. A walk lists every
// cgroup directory of four controllers on every cycle, so these read the
// directory with getdents64 and stat only what the entry type leaves open.

#include <filesystem>
#include <string>
#include <vector>

namespace System::Utility {

// The entries of a directory that are directories (links followed), as full
// paths in listing order. An entry whose status cannot be read (it vanished)
// is not a directory; a directory that cannot be listed raises
// std::filesystem::filesystem_error.
std::vector<std::string> Subdirectories(const std::string& directory);

// Whether a listing error says the directory is gone (no such file, or a
// non-directory in its place): containers and pods end all the time, so a
// walk skips such a directory like an entry whose status cannot be read.
// Any other error (permission denied) ends the walk.
bool Vanished(const std::filesystem::filesystem_error& error);

// A directory held open by a walk, so that the directories below it are
// opened by their own name instead of their whole path: the kernel then
// resolves one component per directory rather than eight. Listing and errors
// are those of Subdirectories.
class OpenDirectory {
 public:
  // Opens `path`, or, when `parent` is given, the last component of `path`
  // relative to that directory (which must be the directory above `path`).
  explicit OpenDirectory(const std::string& path, const OpenDirectory* parent = nullptr);
  ~OpenDirectory();
  OpenDirectory(const OpenDirectory&) = delete;
  OpenDirectory& operator=(const OpenDirectory&) = delete;

  std::vector<std::string> Subdirectories() const;

 private:
  const std::string& m_path;
  int m_fd;
};

// The text after the last "/" (the whole text when there is none).
std::string LastComponent(const std::string& path);

// Whether the path is a directory, links followed; a missing path is not.
bool IsDirectoryPath(const std::string& path);

}  // namespace System::Utility
