#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Common::Utils {

// A file that another pass or process reads back, written whole or not at
// all: under another name in the same directory, flushed, renamed to its name
// and the directory flushed, so that the new name, too, is on the disk.
struct WholeFileTarget {
  // The directory the names are taken in: an open descriptor of it, or
  // AT_FDCWD when the names are paths.
  int directoryFd = AT_FDCWD;
  // The file's name.
  std::string name;
  // The name while it is written, in the same directory. A file left there by
  // a write that never completed is replaced. Empty: a new unique name
  // "." + file name + ".XXXXXX" beside the file (only with AT_FDCWD).
  std::string unfinishedName;
  // Unset: the file is made with mode 0666 less the umask. Set: the file has
  // mode 0600 before its first byte is written, whatever the umask, and this
  // mode once it is complete.
  std::optional<mode_t> mode;
};

// The file has its name, but the directory could not be flushed after the
// rename: after a power loss the file may be gone, or back under the name it
// was written under. A file system that does not flush directories at all
// (the flush fails with EINVAL or ENOTSUP) is no such failure.
class DirectoryFlushError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes the content followed by the tail as described above; an unfinished
// name is opened without following a link put there. Throws
// std::runtime_error with the system's reason: before the rename nothing of
// the file is left then, and an existing file of that name is as it was;
// DirectoryFlushError when only the flush of the directory failed.
void WriteWholeFile(const WholeFileTarget& target, std::string_view content, std::string_view tail = {});

// The seam for the flush of the directory after the rename (fsync unless
// replaced): tests see with it when the flush comes, or make it fail. Null
// puts fsync back. Set it while no file is being written.
using DirectoryFlush = int (*)(int directoryFd);
void SetDirectoryFlush(DirectoryFlush flush);

}  // namespace Common::Utils
