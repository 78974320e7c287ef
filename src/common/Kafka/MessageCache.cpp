#include "common/Kafka/MessageCache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/sinks/text_file_backend.hpp>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/WholeFile.h"

namespace Common {

namespace sinks = boost::log::sinks;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t BYTES_PER_MB = 1048576;
constexpr const char* CACHE_FILE_PATTERN_TAIL = "%Y-%m-%d_%H-%M-%S.%N.json";
constexpr const char* CACHE_FILE_EXTENSION = ".json";

std::uintmax_t SizeInBytes(std::uint64_t sizeMB) {
  if (sizeMB > std::numeric_limits<std::uintmax_t>::max() / BYTES_PER_MB) {
    return std::numeric_limits<std::uintmax_t>::max();
  }
  return static_cast<std::uintmax_t>(sizeMB) * BYTES_PER_MB;
}

fs::path WithoutTrailingSeparators(const std::string& directory) {
  std::string trimmed = directory;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  return fs::path(trimmed);
}

// The cache holds metric data of this host, so a directory the cache creates
// is private to the agent's user; parents it has to create get the same mode.
// An existing directory keeps the mode its owner gave it.
void CreatePrivateDirectory(const fs::path& directory) {
  if (directory.empty() || fs::exists(fs::symlink_status(directory))) {
    return;
  }
  CreatePrivateDirectory(directory.parent_path());
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("Unable to create the data buffer directory", directory,
                               std::error_code(errno, std::generic_category()));
  }
}

// "2024-03-05_14-07-00": the local time at which a cache file is opened.
std::string LocalTimeOfName() {
  const boost::posix_time::ptime now = Utils::Clock::LocalNow();
  const auto date = now.date();
  const auto time = now.time_of_day();
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d_%02d-%02d-%02d", static_cast<int>(date.year()),
                static_cast<int>(date.month().as_number()), static_cast<int>(date.day()),
                static_cast<int>(time.hours()), static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
  return text;
}

// Why the entry at the path of a data buffer directory that had gone is not
// taken as it: only a directory the agent has just made itself, owned by
// its user, may receive the host's metrics, or have files read from it.
std::string WhatIsAt(const fs::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    return std::string("it cannot be examined (") + std::strerror(errno) + ")";
  }
  if (S_ISLNK(info.st_mode)) {
    return "a symbolic link is in its place";
  }
  if (!S_ISDIR(info.st_mode)) {
    return "something that is not a directory is in its place";
  }
  if (info.st_uid != ::geteuid()) {
    return "a directory of another user is in its place";
  }
  return "a directory the agent did not make is in its place";
}

std::string Refusal(const fs::path& directory) {
  return "The data buffer directory " + directory.string() + "/ is not used: " + WhatIsAt(directory);
}

[[noreturn]] void RefuseDirectory(const fs::path& directory) {
  throw std::runtime_error(Refusal(directory));
}

// Removes the files that a run which ended while writing left under their
// unfinished names; they are cut, and nothing else ever renames them.
void RemoveUnfinishedFiles(const fs::path& directory) {
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code statusError;
    if (!IsUnfinishedCacheFileName(name) || !fs::is_regular_file(it->symlink_status(statusError)) || statusError) {
      continue;
    }
    RemoveUnfinishedCacheFile(it->path().string());
  }
}

}  // namespace

std::string UnfinishedCacheFileName(const std::string& fileName) {
  return UNFINISHED_CACHE_FILE_PREFIX + fileName + UNFINISHED_CACHE_FILE_SUFFIX;
}

bool IsUnfinishedCacheFileName(const std::string& fileName) {
  const std::string prefix = std::string(UNFINISHED_CACHE_FILE_PREFIX) + CACHE_FILE_NAME;
  const std::string suffix = std::string(CACHE_FILE_EXTENSION) + UNFINISHED_CACHE_FILE_SUFFIX;
  return fileName.size() > prefix.size() + suffix.size() && fileName.rfind(prefix, 0) == 0 &&
         fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void RemoveUnfinishedCacheFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    Logging::Log::Get()(Logging::warning)
        << "Removed the unfinished cache file " << path << " left by a write that did not complete.";
  }
}

// The cache writes its files itself rather than through a logging sink: a
// sink's file backend neither reports a failed write nor can keep a file
// whole. Boost.Log's file collector still keeps the size bound.
struct MessageCache::Sink {
  std::string directory;  // the one the sink was built with, ending in "/"
  // The directory the files go into, opened once it was found or made; the
  // path must lead to it for the directory to be used.
  int directoryFd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  boost::shared_ptr<sinks::file::collector> collector;
  unsigned int counter = 0;  // of the next file

  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    if (directoryFd >= 0) {
      ::close(directoryFd);
    }
  }

  // Holds the opened directory; false (closing it) when the descriptor is not
  // that of a directory.
  bool Hold(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
      ::close(fd);
      return false;
    }
    if (directoryFd >= 0) {
      ::close(directoryFd);
    }
    directoryFd = fd;
    device = info.st_dev;
    inode = info.st_ino;
    return true;
  }
};

MessageCache& MessageCache::Get() {
  static MessageCache instance;
  return instance;
}

MessageCache::MessageCache() = default;

MessageCache::~MessageCache() = default;

void MessageCache::Initialize(const std::string& directory) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cacheDirectory = directory;
  m_cacheFileCommonName = CACHE_FILE_NAME;
}

void MessageCache::SetDiskSpaceSize(std::uint64_t sizeMB) {
  Logging::Log::Get()(Logging::debug) << "Setting disk space size " << sizeMB << "MB for data buffering";
  std::lock_guard<std::mutex> lock(m_mutex);
  ResetLocked();

  const std::uintmax_t bytes = SizeInBytes(sizeMB);
  const fs::path directory = WithoutTrailingSeparators(m_cacheDirectory);
  CreatePrivateDirectory(directory);
  RemoveUnfinishedFiles(directory);

  auto sink = std::make_shared<Sink>();
  sink->directory = m_cacheDirectory;
  // The directory found here is taken as it is, a link to one included.
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !sink->Hold(fd)) {
    throw fs::filesystem_error("Unable to open the data buffer directory", directory,
                               std::error_code(fd < 0 ? errno : ENOTDIR, std::generic_category()));
  }
  sink->collector =
      sinks::file::make_collector(boost::log::keywords::target = m_cacheDirectory,
                                  boost::log::keywords::max_size = bytes, boost::log::keywords::min_free_space = 0);
  // Files left by an earlier run count against the bound, and new names
  // continue after the highest counter found.
  sink->collector->scan_for_files(
      sinks::file::scan_matching,
      boost::filesystem::path(m_cacheDirectory + m_cacheFileCommonName + CACHE_FILE_PATTERN_TAIL), &sink->counter);
  m_file_sink = std::move(sink);
}

void MessageCache::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ResetLocked();
}

void MessageCache::ResetLocked() {
  m_file_sink.reset();
}

void MessageCache::AddMessage(std::string text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file_sink) {
    return;
  }
  Sink& sink = *m_file_sink;
  const std::string name =
      m_cacheFileCommonName + LocalTimeOfName() + "." + std::to_string(sink.counter++) + CACHE_FILE_EXTENSION;
  Utils::WholeFileTarget target;
  // Through the directory held, so that nothing put at its path since it was
  // checked receives the file.
  target.directoryFd = sink.directoryFd;
  target.name = name;
  target.unfinishedName = UnfinishedCacheFileName(name);
  std::optional<Utils::DirectoryFlushError> notFlushed;
  try {
    Utils::WriteWholeFile(target, text, text.empty() || text.back() != '\n' ? "\n" : "");
  } catch (const Utils::DirectoryFlushError& e) {
    notFlushed = e;  // the file is there all the same and counts against the bound
  }
  // The collector applies the size bound, deleting the oldest files first.
  sink.collector->store_file(boost::filesystem::path(sink.directory + name));
  if (notFlushed) {
    throw *notFlushed;
  }
}

void MessageCache::RestoreDirectory() {
  std::string restored;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file_sink) {
      return;
    }
    Sink& sink = *m_file_sink;
    const fs::path directory = WithoutTrailingSeparators(sink.directory);
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0 && info.st_dev == sink.device && info.st_ino == sink.inode) {
      return;  // still the directory in use
    }
    struct stat entry {};
    if (::lstat(directory.c_str(), &entry) == 0 || errno != ENOENT) {
      RefuseDirectory(directory);
    }
    CreatePrivateDirectory(directory.parent_path());
    if (::mkdir(directory.c_str(), 0700) != 0) {
      if (errno == EEXIST) {
        RefuseDirectory(directory);
      }
      throw fs::filesystem_error("Unable to create the data buffer directory", directory,
                                 std::error_code(errno, std::generic_category()));
    }
    // What was made a moment ago may have been replaced since by whoever may
    // write in the parent: it is opened without following a link and checked
    // through the descriptor that is then used.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      RefuseDirectory(directory);
    }
    struct stat made {};
    if (::fstat(fd, &made) != 0 || made.st_uid != ::geteuid()) {
      ::close(fd);
      RefuseDirectory(directory);
    }
    if (!sink.Hold(fd)) {
      RefuseDirectory(directory);
    }
    restored = sink.directory;
  }
  Logging::Log::Get()(Logging::warning) << "The data buffer directory " << restored
                                        << " had gone; it has been made again.";
}

std::optional<std::string> MessageCache::RefusedDirectory() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file_sink) {
    return std::nullopt;
  }
  const fs::path directory = WithoutTrailingSeparators(m_file_sink->directory);
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    struct stat entry {};
    if (::lstat(directory.c_str(), &entry) != 0 && errno == ENOENT) {
      return std::nullopt;  // gone: nothing there to be used
    }
  } else if (info.st_dev == m_file_sink->device && info.st_ino == m_file_sink->inode) {
    return std::nullopt;
  }
  return Refusal(directory);
}

bool MessageCache::IsEnabled() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return static_cast<bool>(m_file_sink);
}

std::string MessageCache::GetCacheDirectory() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_cacheDirectory;
}

}  // namespace Common
