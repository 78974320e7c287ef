/*
 * Lists the subdirectories of a directory from raw getdents64 records, trusting d_type where it
 * says directory and calling fstatat only for links and unknown types. An OpenDirectory keeps its
 * descriptor open for its lifetime, so children can be opened with openat relative to it; the free
 * functions cover one-off listings, error classification and path handling.
 */
#include "system/linux/utility/CGroupDirectories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace System::Utility {

namespace fs = std::filesystem;

namespace {

// What opendir asks for; O_NONBLOCK keeps a FIFO put in place of a directory
// from blocking the walk.
constexpr int OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY;

// Wraps errno in a filesystem_error with the generic category, so Vanished can compare its code
// with std::errc values.
[[noreturn]] void Raise(const char* what, const std::string& directory, int error) {
  throw fs::filesystem_error(what, fs::path(directory), std::error_code(error, std::generic_category()));
}

}  // namespace

OpenDirectory::OpenDirectory(const std::string& path, const OpenDirectory* parent) : m_path(path), m_fd(-1) {
  const auto slash = path.find_last_of('/');
  // A path without a slash has no last component to open relative to the parent, so it is opened
  // as given.
  if (parent != nullptr && slash != std::string::npos) {
    // c_str() + slash + 1 points at the text after the last slash, e.g. "a/b/c" opens "c" inside
    // the parent.
    m_fd = ::openat(parent->m_fd, path.c_str() + slash + 1, OPEN_FLAGS);
  } else {
    m_fd = ::openat(AT_FDCWD, path.c_str(), OPEN_FLAGS);
  }
  if (m_fd < 0) {
    // Nothing needs closing here: the descriptor is negative, and the destructor does not run when
    // the constructor throws.
    Raise("directory iterator cannot open directory", path, errno);
  }
}

OpenDirectory::~OpenDirectory() {
  ::close(m_fd);
}

// Reads the entries straight into one buffer: readdir would add an fstat per
// directory and copy every entry once more.
std::vector<std::string> OpenDirectory::Subdirectories() const {
  std::vector<std::string> children;
  alignas(dirent64) char buffer[32768];
  for (;;) {
    // Each call fills the buffer with whole records and continues from the descriptor's offset; a
    // return of 0 means the end of the listing.
    const ssize_t size = ::getdents64(m_fd, buffer, sizeof(buffer));
    if (size < 0) {
      Raise("directory iterator cannot advance", m_path, errno);
    }
    if (size == 0) {
      break;
    }
    for (std::size_t position = 0; position < static_cast<std::size_t>(size);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + position);
      // d_reclen is the record's full size, padding included, so adding it reaches the next record
      // whatever the name's length.
      position += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      const unsigned char kind = entry->d_type;
      if (kind != DT_DIR && kind != DT_LNK && kind != DT_UNKNOWN) {
        continue;
      }
      if (kind != DT_DIR) {
        struct stat status {};
        // Flag 0 follows links, so a link to a directory counts; a failed stat, such as an entry
        // that has gone, skips the entry.
        if (::fstatat(m_fd, name, &status, 0) != 0 || !S_ISDIR(status.st_mode)) {
          continue;
        }
      }
      const std::size_t length = std::strlen(name);
      std::string path;
      path.reserve(m_path.size() + 1 + length);
      path += m_path;
      path += '/';
      path.append(name, length);
      children.push_back(std::move(path));
    }
  }
  return children;
}

std::vector<std::string> Subdirectories(const std::string& directory) {
  // The temporary holds the descriptor only for this listing and closes it when the statement
  // ends.
  return OpenDirectory(directory).Subdirectories();
}

bool Vanished(const fs::filesystem_error& error) {
  return error.code() == std::errc::no_such_file_or_directory || error.code() == std::errc::not_a_directory;
}

std::string LastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDirectoryPath(const std::string& path) {
  struct stat status {};
  // stat follows links, and any failure, not only a missing path, gives false.
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace System::Utility
