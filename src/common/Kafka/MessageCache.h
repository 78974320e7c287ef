#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "common/utils/HourlyGate.h"

namespace Common {

// Start of every cache file name; the rest is "%Y-%m-%d_%H-%M-%S.%N.json"
// (local time at which the file is opened, then a file counter).
inline constexpr const char* CACHE_FILE_NAME = "cache_";
// A cache file is written as "." + its name + ".tmp" and given its name only
// once it is whole on disk, so a reader (the replay, an operator's tool) never
// meets a cut file under a cache name.
inline constexpr const char* UNFINISHED_CACHE_FILE_PREFIX = ".";
inline constexpr const char* UNFINISHED_CACHE_FILE_SUFFIX = ".tmp";

// The name under which the cache file of that name is written.
std::string UnfinishedCacheFileName(const std::string& fileName);
// Is this the name of a cache file still being written, or left cut by a run
// that ended while writing it?
bool IsUnfinishedCacheFileName(const std::string& fileName);
// Removes such a file, named in the directory open as `directoryFd` (or a
// path with AT_FDCWD), found where no write of this run is under way (a run
// that ended while writing left it cut), with a warning naming `path`.
void RemoveUnfinishedCacheFile(int directoryFd, const std::string& name, const std::string& path);

// Is this entry of the cache directory (as fstatat gives it, a link not
// followed) one the cache counts, reads back or deletes: a regular file of
// the agent's user or root? A file of another user under a cache file's name
// was not written by the agent, whatever its name says.
bool IsCacheWrittenFile(const struct stat& info);

// Why the cache does not use what is now at its directory's path: the path
// and what is there. A write refused so is lost as when there is no space.
class DirectoryRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The path was followed, through what the directory rule allows, to a
// directory the rule allows, which could then not be opened to be listed
// and written in: one the agent may not read (root's 0700 or 0711 for an
// agent of its own user, its own 0300), or one the system failed to open (no
// descriptor left, a failing disk). A failure at the directory itself, not on
// its path; the code is the system's reason.
class DirectoryNotOpened : public std::system_error {
 public:
  using std::system_error::system_error;
};

// A cache directory opened for reading files back: every name is taken in
// it, never through the path again, so that nothing put at the path since
// the directory was checked is read or deleted. Closed with the object.
class CacheDirectory {
 public:
  CacheDirectory(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
  ~CacheDirectory();
  CacheDirectory(CacheDirectory&& other) noexcept : m_fd(other.m_fd), m_path(std::move(other.m_path)) {
    other.m_fd = -1;
  }
  CacheDirectory& operator=(CacheDirectory&&) = delete;
  CacheDirectory(const CacheDirectory&) = delete;
  CacheDirectory& operator=(const CacheDirectory&) = delete;

  int Fd() const { return m_fd; }
  // The path it was opened at, ending in "/": log lines name files by it.
  const std::string& Path() const { return m_path; }
  // The names of its entries, "." and ".." left out; throws
  // std::system_error when it cannot be listed.
  std::vector<std::string> Names() const;

 private:
  int m_fd;
  std::string m_path;
};

// The data buffer directory at `directory` (ending in "/") opened for one
// use, when it may be used: a directory owned by the agent's user or root
// that neither its group nor others may write in, reached only through links
// of the agent's user or root (on any element of the path), and opened from
// the very elements that were checked. Whoever else can change a directory
// could choose what the agent sends or where the host's metrics are written.
// A file system of another user on the path that even root may not look
// into, and a directory of another user on it that the agent may not search,
// are that user's choice too. Nothing when nothing is at the path; throws
// DirectoryRefused, naming the path and what is there, for anything the rule
// refuses, DirectoryNotOpened when the directory reached cannot be opened,
// and std::system_error when the path cannot be followed through what the
// rule allows (a directory of the agent's user or root on it that may not be
// searched). Every use of the directory goes through this one rule.
std::optional<CacheDirectory> OpenUsableCacheDirectory(const std::string& directory);
// The directory that the data buffer option names, under the same rule,
// decided before anything another user put on the path is followed: a link of
// another user anywhere on it is refused (DirectoryRefused) whether it leads
// to a directory, nowhere or round. Nothing when nothing usable is there:
// nothing at the path, or no directory (a file, or a link of the agent's
// user or root that leads to one or to nothing). Throws DirectoryNotOpened
// when the directory reached cannot be opened, and std::system_error when the
// path cannot be followed through what the rule allows (a directory of the
// agent's user or root on it that may not be searched, a loop of such links).
std::optional<CacheDirectory> OpenOptionCacheDirectory(const std::string& directory);

// The disk cache of metric messages that may not be sent: one file per cache
// write, kept with the files already in the directory within the configured
// size by deleting the oldest first. One instance per process.
class MessageCache {
 public:
  static MessageCache& Get();

  // Stores the directory (ending in "/") for the next SetDiskSpaceSize; an
  // existing sink keeps the directory it was built with.
  void Initialize(const std::string& directory);
  // Builds a new sink bounded to sizeMB × 1048576 bytes. A missing directory
  // is made (mode 0700, with missing parents); when it cannot be made this
  // throws and there is no sink. What is at the path is used when the
  // directory rule allows it, and files left unfinished by an earlier run are
  // removed from it; a directory the rule refuses is not used, but the sink
  // is built all the same: every write and replay checks again, so a
  // directory mended by its owner is used from the next pass on.
  void SetDiskSpaceSize(std::uint64_t sizeMB);
  // Removes the sink: nothing is cached until the next SetDiskSpaceSize.
  // Files already on disk stay.
  void Reset();
  // Writes the text, followed by a line break, as one new cache file of mode
  // 0600, which appears under its name only once it is whole and flushed.
  // Does nothing while there is no sink.
  //
  // Every write first applies the directory rule (OpenUsableCacheDirectory)
  // to what is at the directory's path, the directory in use included, and
  // writes only into a directory that passed: the directory in use; when
  // nothing is there, one made again (mode 0700), with a warning; another
  // directory that passed, used from now on with a warning (each warning at
  // most once an hour). Anything refused throws DirectoryRefused. A
  // directory found without space throws too.
  //
  // The size bound counts the regular files with a cache file's name in the
  // directory written into, seen through its descriptor, and the new
  // file's name continues after the highest counter among them (after the
  // highest of its own second, once a name carries the highest counter a
  // name is written with). When the new
  // file takes the total over the bound, the oldest of the others (by the
  // time, then the counter in their names) are deleted until it fits; a file
  // that cannot be deleted is said once an hour. Files of other users are
  // not the cache's: neither counted nor deleted.
  //
  // Throws std::runtime_error with the system's reason when the file cannot
  // be written whole; nothing of it is left then, and nothing is left either
  // when the directory was moved from its path while the file was written.
  // The directory is flushed after the rename, so that the name is on the
  // disk too; when that flush fails the file stays and the reason is thrown.
  void AddMessage(std::string text);
  // The directory to read cache files back from, opened anew after the
  // directory rule, as a write applies it, but nothing is made: nothing there
  // throws std::system_error (ENOENT), anything refused DirectoryRefused.
  // With a sink the directory is in use from then on as after a write; without
  // one (the data buffer disabled) the rule is applied all the same.
  CacheDirectory OpenForReplay();
  // Called each time the directory has been checked, just before it is
  // written into or handed to replay, with which of the two (tests change the
  // path there). Set it while the cache is idle; an empty function removes it.
  enum class DirectoryUse { WRITE, REPLAY };
  using DirectoryCheckedSeam = std::function<void(DirectoryUse)>;
  void SetDirectoryCheckedSeam(DirectoryCheckedSeam seam);

  bool IsEnabled() const;
  std::string GetCacheDirectory() const;

  ~MessageCache();
  MessageCache(const MessageCache&) = delete;
  MessageCache& operator=(const MessageCache&) = delete;

 private:
  MessageCache();
  void ResetLocked();

  struct Sink;
  // What a use does when nothing is at the path: a write makes the directory
  // again and says so; setting up makes it quietly, as it is the first use;
  // a replay makes nothing.
  enum class Missing { MAKE, MAKE_QUIETLY, REFUSE };
  // Applies the directory rule to what is at the sink's path, holds the
  // directory to use and returns its descriptor (the sink's); see
  // AddMessage. Under m_mutex.
  int UseDirectoryAtPathLocked(Sink& sink, Missing missing);

  // Guards every member: SetDiskSpaceSize and Reset run on the main thread
  // while the send thread may be in AddMessage.
  mutable std::mutex m_mutex;
  // A file the size bound cannot delete stays so at every write.
  Utils::HourlyGate m_undeletableHour;
  std::shared_ptr<Sink> m_file_sink;
  std::string m_cacheDirectory;
  std::string m_cacheFileCommonName = CACHE_FILE_NAME;
  DirectoryCheckedSeam m_directoryChecked;
};

}  // namespace Common
