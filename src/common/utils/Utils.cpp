/*
 * String trimming helpers, host name lookup, whole-file reads, shell command capture and
 * device-name tests. SystemExec starts /bin/sh -c through StartReadingChild, reads the pipe
 * through stdio until end of file or a read error other than EINTR, then closes the stream before
 * reaping the child.
 */
#include "common/utils/Utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

#include "common/logging/Log.h"
#include "common/utils/RunCommand.h"
#include "system/linux/utility/Uname.h"

namespace Common::Utils {

using Common::Logging::Log;

void removeCharacters(std::string& text, const std::string& characters) {
  if (characters.empty()) {
    return;
  }
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (characters.find(c) == std::string::npos) {
      kept.push_back(c);
    }
  }
  text.swap(kept);
}

void removeSuffix(std::string& text, const std::string& suffix) {
  if (!suffix.empty() && text.size() >= suffix.size() &&
      text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    text.erase(text.size() - suffix.size());
  }
}

void sanitizeString(std::string& text, const std::vector<std::string>& prefixes,
                    const std::vector<std::string>& suffixes, const std::string& characters) {
  removeCharacters(text, characters);
  for (const auto& prefix : prefixes) {
    // Prefixes apply in list order to the text as already trimmed: with {"a", "b"}, "abc" becomes
    // "c", but with {"b", "a"} it becomes "bc".
    if (!prefix.empty() && text.compare(0, prefix.size(), prefix) == 0) {
      text.erase(0, prefix.size());
    }
  }
  for (const auto& suffix : suffixes) {
    removeSuffix(text, suffix);
  }
}

std::string GetHostName() {
  // getenv gives null only when the variable is unset, so an empty value is still returned.
  if (const char* value = std::getenv("XKT_HOSTNAME")) {
    Log::Get()(Common::Logging::debug) << "Environment variable 'XKT_HOSTNAME' value: " << value;
    return value;
  }
  return System::Utility::Uname().getNodeName();
}

std::string GetFileContents(const std::string& filename) {
  std::ifstream in(filename, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    return {};
  }
  std::string contents;
  try {
    in.exceptions(std::ios::badbit);
    char buffer[65536];
    // The last short read fails the stream, yet gcount still reports its bytes, so the tail is
    // appended before the next read ends the loop with gcount 0.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
      contents.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::debug) << "Common::Utils::GetFileContents exception: " << e.what();
  }
  return contents;
}

std::string SystemExec(std::string command) {
  // As popen would run it, but with the broken-pipe signal at its default
  // action in the shell, which an ignored signal would otherwise not be.
  pid_t pid = -1;
  int readFd = -1;
  if (!StartReadingChild({"sh", "-c", command}, false, pid, readFd, "/bin/sh")) {
    return {};
  }
  // On success the FILE owns the descriptor and fclose closes it; on failure it must be closed by
  // hand.
  FILE* pipe = ::fdopen(readFd, "r");
  if (pipe == nullptr) {
    ::close(readFd);
    ReapChild(pid);
    return {};
  }
  std::string output;
  char buffer[128];
  for (;;) {
    errno = 0;
    if (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
      output.append(buffer);  // up to the first zero byte of the piece
      continue;
    }
    if (std::feof(pipe)) {
      break;
    }
    if (std::ferror(pipe) && errno == EINTR) {
      // A signal interrupted the read: nothing is lost, read on.
      std::clearerr(pipe);
      continue;
    }
    // Any other read error ends the read; the child is still reaped below.
    break;
  }
  std::fclose(pipe);
  ReapChild(pid);
  return output;
}

bool IsPartition(std::string deviceName) {
  // Any name ending in a digit counts as a partition: "md0" and "sda1" pass, "sda" does not.
  if (deviceName.empty() || deviceName.back() < '0' || deviceName.back() > '9') {
    return false;
  }
  // NVMe disk names end in a digit too (nvme0n1), so for them a 'p' anywhere decides: nvme0n1p1
  // passes, nvme0n1 does not.
  if (deviceName.find("nvme") != std::string::npos) {
    return deviceName.find('p') != std::string::npos;
  }
  return true;
}

bool IsReducedResource(std::string resourceName) {
  return resourceName.find("<Reduced") != std::string::npos;
}

}  // namespace Common::Utils
