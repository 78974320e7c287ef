#include "system/linux/proc/ProcFile.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace System::Proc {

std::string ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  std::string content;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      content.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      // A permission check of /proc happens at read time: a partial content
      // would be mistaken for a short file.
      content.clear();
      break;
    }
  }
  ::close(fd);
  return content;
}

}  // namespace System::Proc
