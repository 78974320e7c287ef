/*
 * Reads a whole file through a descriptor into a string and reports whether the open or a read
 * failed, with its errno. The path and at-directory variants share one reading loop, and the two
 * string wrappers turn a failure into an empty string or an exception.
 */
#include "system/linux/proc/ProcFile.h"

#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/utils/Descriptor.h"

namespace System::Proc {

namespace {

FileReadResult ReadOpened(int descriptor) {
  FileReadResult result;
  const Common::Utils::Descriptor fd(descriptor);
  if (fd.Get() < 0) {
    result.status = FileReadStatus::CANNOT_OPEN;
    result.error = errno;
    return result;
  }
  // The loop reads until read returns 0: a 100000-byte file could arrive as 65536, then 34464,
  // then 0 bytes.
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer.data(), buffer.size());
    if (got > 0) {
      result.content.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      result.status = FileReadStatus::READ_FAILED;
      result.error = errno;
      // Dropping the partial text keeps content empty on every failure, which ReadProcFile relies
      // on.
      result.content.clear();
      return result;
    }
  }
  result.status = FileReadStatus::OK;
  return result;
}

}  // namespace

FileReadResult ReadWholeFile(const std::string& path) {
  return ReadOpened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

FileReadResult ReadWholeFileAt(int directory, const char* name) {
  return ReadOpened(::openat(directory, name, O_RDONLY | O_CLOEXEC));
}

std::string ReadProcFile(const std::string& path) {
  return ReadWholeFile(path).content;
}

std::string ReadFileOrThrow(const std::string& path) {
  FileReadResult result = ReadWholeFile(path);
  if (result.status != FileReadStatus::OK) {
    throw std::runtime_error("Unable to open file " + path + " for reading.");
  }
  return std::move(result.content);
}

}  // namespace System::Proc
