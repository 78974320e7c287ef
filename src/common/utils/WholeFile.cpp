#include "common/utils/WholeFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace Common::Utils {

namespace {

std::atomic<DirectoryFlush> g_directoryFlush{nullptr};

[[noreturn]] void ThrowReason(int failure) {
  throw std::runtime_error(std::strerror(failure));
}

// Returns 0 or the errno value of the failure.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (written == 0) {
      // A write that takes nothing and reports no error makes no progress.
      return EIO;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// The file while it is written: closed, and removed unless it was renamed,
// whatever way the write ends.
class UnfinishedFile {
 public:
  UnfinishedFile(int directoryFd, int fd, std::string name)
      : m_directoryFd(directoryFd), m_fd(fd), m_name(std::move(name)) {}
  ~UnfinishedFile() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    if (!m_renamed) {
      ::unlinkat(m_directoryFd, m_name.c_str(), 0);
    }
  }
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;

  int fd() const { return m_fd; }
  const std::string& name() const { return m_name; }
  // The descriptor is closed either way; the result is close's errno value or 0.
  int Close() {
    const int result = ::close(m_fd) == 0 ? 0 : errno;
    m_fd = -1;
    return result;
  }
  void Renamed() { m_renamed = true; }

 private:
  int m_directoryFd;
  int m_fd;
  std::string m_name;
  bool m_renamed = false;
};

UnfinishedFile CreateUnfinished(const WholeFileTarget& target) {
  if (target.unfinishedName.empty()) {
    if (target.directoryFd != AT_FDCWD) {
      throw std::logic_error("a unique unfinished name is only made beside a path");
    }
    const std::filesystem::path path(target.name);
    std::filesystem::path pattern = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    pattern /= "." + path.filename().string() + ".XXXXXX";
    std::string name = pattern.string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      ThrowReason(errno);
    }
    return UnfinishedFile(AT_FDCWD, fd, std::move(name));
  }
  const mode_t createMode = target.mode ? 0600 : 0666;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(target.directoryFd, target.unfinishedName.c_str(), flags, createMode);
  if (fd < 0 && errno == EEXIST) {
    // Left by a run that stopped while writing a file of the same name.
    ::unlinkat(target.directoryFd, target.unfinishedName.c_str(), 0);
    fd = ::openat(target.directoryFd, target.unfinishedName.c_str(), flags, createMode);
  }
  if (fd < 0) {
    ThrowReason(errno);
  }
  return UnfinishedFile(target.directoryFd, fd, target.unfinishedName);
}

int FlushDirectory(int directoryFd) {
  const DirectoryFlush flush = g_directoryFlush.load();
  return flush != nullptr ? flush(directoryFd) : ::fsync(directoryFd);
}

}  // namespace

void WriteWholeFile(const WholeFileTarget& target, std::string_view content, std::string_view tail) {
  UnfinishedFile file = CreateUnfinished(target);
  // The umask must neither widen nor narrow a mode that is asked for.
  if (target.mode && ::fchmod(file.fd(), 0600) != 0) {
    ThrowReason(errno);
  }
  int failure = WriteAll(file.fd(), content);
  if (failure == 0) {
    failure = WriteAll(file.fd(), tail);
  }
  // Space that the file system only allots when the data reaches the disk,
  // and I/O errors, show here.
  if (failure == 0 && ::fsync(file.fd()) != 0) {
    failure = errno;
  }
  if (failure == 0 && target.mode && *target.mode != 0600 && ::fchmod(file.fd(), *target.mode) != 0) {
    failure = errno;
  }
  if (failure != 0) {
    ThrowReason(failure);
  }
  if (const int closeFailure = file.Close(); closeFailure != 0) {
    ThrowReason(closeFailure);
  }
  if (::renameat(target.directoryFd, file.name().c_str(), target.directoryFd, target.name.c_str()) != 0) {
    ThrowReason(errno);
  }
  file.Renamed();

  // The rename is only on the disk once the directory is.
  int directoryFd = target.directoryFd;
  if (directoryFd == AT_FDCWD) {
    const std::filesystem::path parent = std::filesystem::path(target.name).parent_path();
    directoryFd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) {
      throw DirectoryFlushError(std::strerror(errno));
    }
  }
  const int flushed = FlushDirectory(directoryFd);
  const int flushFailure = errno;
  if (directoryFd != target.directoryFd) {
    ::close(directoryFd);
  }
  // A file system that cannot flush a directory (it says EINVAL or ENOTSUP)
  // has nothing to flush there: the rename is as durable as it can make it.
  if (flushed != 0 && flushFailure != EINVAL && flushFailure != ENOTSUP) {
    throw DirectoryFlushError(std::strerror(flushFailure));
  }
}

void SetDirectoryFlush(DirectoryFlush flush) {
  g_directoryFlush.store(flush);
}

}  // namespace Common::Utils
