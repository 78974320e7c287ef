#include "system/linux/utility/CGroupDirectories.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace System::Utility {

namespace fs = std::filesystem;

std::vector<std::string> Subdirectories(const std::string& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    throw fs::filesystem_error("directory iterator cannot open directory", fs::path(directory),
                               std::error_code(errno, std::generic_category()));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
  std::vector<std::string> children;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        throw fs::filesystem_error("directory iterator cannot advance", fs::path(directory),
                                   std::error_code(errno, std::generic_category()));
      }
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
      continue;
    }
    const unsigned char kind = entry->d_type;
    if (kind != DT_DIR && kind != DT_LNK && kind != DT_UNKNOWN) {
      continue;
    }
    std::string path;
    path.reserve(directory.size() + 1 + std::strlen(name));
    path += directory;
    path += '/';
    path += name;
    if (kind != DT_DIR) {
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        continue;
      }
    }
    children.push_back(std::move(path));
  }
  return children;
}

std::string LastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDirectoryPath(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace System::Utility
