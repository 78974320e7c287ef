#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
// Removes such a file found where no write of this run is under way (a run
// that ended while writing left it cut), with a warning naming it.
void RemoveUnfinishedCacheFile(const std::string& path);

// The disk cache of metric messages that may not be sent: one file per cache
// write, with Boost.Log's file collector keeping the files of the directory
// within the configured size by deleting the oldest first. One instance per
// process.
class MessageCache {
 public:
  static MessageCache& Get();

  // Stores the directory (ending in "/") for the next SetDiskSpaceSize; an
  // existing sink keeps the directory it was built with.
  void Initialize(const std::string& directory);
  // Builds a new sink bounded to sizeMB × 1048576 bytes, creating the
  // directory (mode 0700) when it is missing; existing cache files count
  // against the bound and the file counter continues after them, and files
  // left unfinished by an earlier run are removed. Throws when the directory
  // cannot be created or scanned; there is then no sink.
  void SetDiskSpaceSize(std::uint64_t sizeMB);
  // Removes the sink: nothing is cached until the next SetDiskSpaceSize.
  // Files already on disk stay.
  void Reset();
  // Writes the text, followed by a line break, as one new cache file, which
  // appears under its name only once it is whole and flushed. Does nothing
  // while there is no sink. Throws std::runtime_error with the system's
  // reason when the file cannot be written whole; nothing of it is left then.
  // The directory is flushed after the rename, so that the name is on the
  // disk too; when that flush fails the file stays and the reason is thrown.
  void AddMessage(std::string text);
  // Makes the cache's directory again (mode 0700) when it has gone since the
  // sink was built, with a warning; nothing while there is no sink. Only a
  // directory made here and then, owned by the agent's user, is used: when
  // anything else is at the path by then (a link, a file, a directory of
  // another user or made by someone else) this throws the refusal naming the
  // path and what is there, as it does when the directory cannot be made.
  void RestoreDirectory();
  // The refusal above when something other than the directory in use is at
  // the cache's path now; nothing while there is no sink, while the path
  // leads to that directory, or while nothing is at the path.
  std::optional<std::string> RefusedDirectory() const;

  bool IsEnabled() const;
  std::string GetCacheDirectory() const;

  ~MessageCache();
  MessageCache(const MessageCache&) = delete;
  MessageCache& operator=(const MessageCache&) = delete;

 private:
  MessageCache();
  void ResetLocked();

  struct Sink;

  // Guards every member: SetDiskSpaceSize and Reset run on the main thread
  // while the send thread may be in AddMessage.
  mutable std::mutex m_mutex;
  std::shared_ptr<Sink> m_file_sink;
  std::string m_cacheDirectory;
  std::string m_cacheFileCommonName = CACHE_FILE_NAME;
};

}  // namespace Common
