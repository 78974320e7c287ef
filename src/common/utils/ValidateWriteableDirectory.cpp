#include "common/utils/ValidateWriteableDirectory.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace Common::Utils {

namespace fs = std::filesystem;

namespace {

constexpr int PROBE_ATTEMPTS = 16;

std::string ProbeName() {
  static std::atomic<unsigned> counter{0};
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  return "writeTest." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1)) + "." +
         std::to_string(static_cast<unsigned long long>(ticks) % 1000000007ULL);
}

}  // namespace

void ValidateWriteableDirectory(const std::string& directory) {
  if (directory.empty()) {
    throw std::runtime_error("The directory value is empty.");
  }

  std::error_code ec;
  const fs::file_status status = fs::status(directory, ec);
  if (status.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory) {
    throw std::runtime_error("The specified directory '" + directory + "' does not exist.");
  }
  if (ec) {
    throw fs::filesystem_error("status", directory, ec);
  }
  if (status.type() != fs::file_type::directory) {
    throw std::runtime_error("The specified directory '" + directory + "' is not a directory.");
  }

  // Searched, not read: a directory that may be written but not listed
  // passes.
  const int directoryFd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd < 0) {
    throw std::runtime_error("Unable to write to the directory '" + directory + "'");
  }
  try {
    ValidateWriteableDirectory(directoryFd, directory);
  } catch (...) {
    ::close(directoryFd);
    throw;
  }
  ::close(directoryFd);
}

void ValidateWriteableDirectory(int directoryFd, const std::string& directory) {
  // A fixed probe name opened with truncation would follow a symbolic link
  // planted under that name and clobber whatever it points to, so the probe
  // is a fresh file that must not exist yet and must not be a link.
  for (int attempt = 0; attempt < PROBE_ATTEMPTS; ++attempt) {
    const std::string probe = ProbeName();
    const int fd = ::openat(directoryFd, probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) {
        continue;
      }
      break;
    }
    ::close(fd);
    if (::unlinkat(directoryFd, probe.c_str(), 0) != 0) {
      throw fs::filesystem_error("remove", fs::path(directory) / probe,
                                 std::error_code(errno, std::generic_category()));
    }
    return;
  }
  throw std::runtime_error("Unable to write to the directory '" + directory + "'");
}

}  // namespace Common::Utils
