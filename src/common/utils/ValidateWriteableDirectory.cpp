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

  // A fixed probe name opened with truncation would follow a symbolic link
  // planted under that name and clobber whatever it points to, so the probe
  // is a fresh file that must not exist yet and must not be a link.
  for (int attempt = 0; attempt < PROBE_ATTEMPTS; ++attempt) {
    const std::string probe = directory + "/" + ProbeName();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == EINTR) {
        continue;
      }
      break;
    }
    ::close(fd);
    fs::remove(probe);  // throws filesystem_error when the removal fails
    return;
  }
  throw std::runtime_error("Unable to write to the directory '" + directory + "'");
}

}  // namespace Common::Utils
