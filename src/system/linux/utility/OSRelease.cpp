#include "system/linux/utility/OSRelease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "common/logging/Log.h"
#include "system/linux/FileSystemPrefix.h"

namespace System::Utility {

namespace {

// Anything at the path counts, whatever its type; a path whose status cannot
// be asked for counts as absent.
bool Exists(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

// The whole file, byte for byte. Throws when it cannot be opened or a read
// fails part way (for example a directory in the file's place).
std::string ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("Unable to open file " + path + ": " + std::strerror(errno));
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count > 0) {
      content.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      break;
    } else if (errno != EINTR) {
      const int readError = errno;
      ::close(fd);
      throw std::runtime_error("Unable to read file " + path + ": " + std::strerror(readError));
    }
  }
  ::close(fd);
  return content;
}

void LogUnusable(const std::string& path, const std::exception& e) {
  Common::Logging::Log::Get()(Common::Logging::warning)
      << "Unable to read the operating system name from " << path << ". Error: " << e.what();
}

}  // namespace

OSRelease::OSRelease() : Common::KeyValueFileReader(System::getFSPrefix() + "/etc/os-release", "=") {
  ReadFile();
}

std::ostream& operator<<(std::ostream& out, const OSRelease& release) {
  return out << release.ToString();
}

std::optional<std::string> ReadOperatingSystemName() {
  // An os-release file that lacks the key (or cannot be read) must not cost
  // the caller its record: the older redhat-release file is tried next.
  const std::string osRelease = System::getFSPrefix() + "/etc/os-release";
  if (Exists(osRelease)) {
    try {
      const OSRelease release;
      return release.GetValue("PRETTY_NAME");
    } catch (const std::exception& e) {
      LogUnusable(osRelease, e);
    }
  }
  const std::string redhatRelease = System::getFSPrefix() + "/etc/redhat-release";
  if (Exists(redhatRelease)) {
    try {
      return ReadWholeFile(redhatRelease);
    } catch (const std::exception& e) {
      LogUnusable(redhatRelease, e);
    }
  }
  return std::nullopt;
}

}  // namespace System::Utility
