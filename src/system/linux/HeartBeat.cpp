#include "system/linux/HeartBeat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "common/logging/Log.h"
#include "common/utils/Utils.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/utility/OSRelease.h"

namespace System {

namespace {

using Common::Logging::Log;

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

}  // namespace

void HeartBeat::Initialize() {
  // The os-release file names the system in "PRETTY_NAME". One that cannot
  // be read or lacks the key must not keep the agent from starting: the
  // older redhat-release file is tried next, then the name stays "Unknown".
  const std::string osRelease = getFSPrefix() + "/etc/os-release";
  bool named = false;
  if (Exists(osRelease)) {
    try {
      Utility::OSRelease release;
      SetOSName(release.GetValue("PRETTY_NAME"));
      named = true;
    } catch (const std::exception& e) {
      Log::Get()(Common::Logging::warning)
          << "Unable to read the operating system name from " << osRelease << ". Error: " << e.what();
    }
  }
  if (!named) {
    const std::string redhatRelease = getFSPrefix() + "/etc/redhat-release";
    if (Exists(redhatRelease)) {
      try {
        SetOSName(ReadWholeFile(redhatRelease));
      } catch (const std::exception& e) {
        Log::Get()(Common::Logging::warning)
            << "Unable to read the operating system name from " << redhatRelease << ". Error: " << e.what();
      }
    }
  }

  Common::HeartBeatBase::Initialize();
  SetHostName(Common::Utils::GetHostName());
}

}  // namespace System
