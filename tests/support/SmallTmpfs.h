#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

namespace TestSupport {

// Moves this test process into a mount namespace of its own (each test case
// runs in its own process, as root), so that what it mounts no other process
// sees; false when there is none to be had. Threads it starts afterwards
// share the namespace.
inline bool EnterPrivateMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A small file system of the test's own: a tmpfs mounted over a directory in
// a mount namespace of this test process only (each test case runs in its own
// process, as root), so that a write can run out of space for real. Children
// the test starts afterwards see it too.
class SmallTmpfs {
 public:
  static constexpr std::size_t PAGE = 4096;

  // Check Mounted(): there may be no mount namespace to be had.
  SmallTmpfs(const std::filesystem::path& at, std::size_t bytes) : m_at(at) {
    if (!EnterPrivateMountNamespace()) {
      return;
    }
    std::filesystem::create_directories(at);
    // Its root as an operator gives a volume of the agent's own: not
    // writable by others (tmpfs would make it 1777).
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (m_mounted) {
      ::umount2(m_at.c_str(), MNT_DETACH);
    }
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return m_mounted; }

  // Takes all the free space but `leave` bytes (rounded up to whole pages)
  // with a filler file beside whatever lies there; true when it could.
  bool Fill(std::size_t leave = 0) const {
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      return false;
    }
    const std::string block(PAGE, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const bool full = errno == ENOSPC;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t spare = static_cast<off_t>((leave + PAGE - 1) / PAGE * PAGE);
    const bool cut = full && size >= spare && ::ftruncate(fd, size - spare) == 0;
    ::close(fd);
    return cut;
  }
  // Gives the filler's space back.
  void Free() const { std::filesystem::remove(Filler()); }

 private:
  std::filesystem::path Filler() const { return m_at / "filler"; }

  std::filesystem::path m_at;
  bool m_mounted = false;
};

}  // namespace TestSupport
