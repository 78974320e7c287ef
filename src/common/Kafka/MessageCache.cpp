#include "common/Kafka/MessageCache.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

[[noreturn]] void Refuse(const fs::path& directory, const std::string& why) {
  throw DirectoryRefused("The data buffer directory " + directory.string() + "/ is not used: " + why);
}

std::string Reason(int failure) {
  return std::strerror(failure);
}

// Only the agent's user and root may choose where the host's metrics go or
// what is read back as the cache: whatever another user can change is refused.
bool OwnedByTheAgentOrRoot(const struct stat& info) {
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// A chain of links longer than the kernel follows leads nowhere.
constexpr int MAX_LINK_HOPS = 40;

// Why the links from the path to what it names are not used: each must be
// owned by the agent's user or root, or another user could redirect the
// cache. Nothing when they may be used; a broken chain is left to the open
// that follows.
std::optional<std::string> LinkAnotherUserControls(const fs::path& path) {
  fs::path at = path;
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      return std::nullopt;
    }
    if (!OwnedByTheAgentOrRoot(info)) {
      return "a symbolic link of another user is in its place";
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) {
      return std::nullopt;
    }
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return std::nullopt;
}

// What is at the path of the cache's directory, when it is not the directory
// in use.
struct AtPath {
  enum class Kind {
    MISSING,  // nothing
    USABLE,   // another directory, opened (fd) and checked through it
  };
  Kind kind = Kind::MISSING;
  int fd = -1;
};

// Looks at the path; anything that may not be used is refused
// (DirectoryRefused, naming the path and what is there).
AtPath Examine(const fs::path& directory) {
  struct stat entry {};
  if (::lstat(directory.c_str(), &entry) != 0) {
    if (errno == ENOENT) {
      return {AtPath::Kind::MISSING};
    }
    Refuse(directory, "it cannot be examined (" + Reason(errno) + ")");
  }
  const bool link = S_ISLNK(entry.st_mode);
  if (link) {
    if (const auto why = LinkAnotherUserControls(directory)) {
      Refuse(directory, *why);
    }
  } else if (!S_ISDIR(entry.st_mode)) {
    Refuse(directory, "something that is not a directory is in its place");
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int failure = errno;
    if (link && (failure == ENOENT || failure == ENOTDIR || failure == ELOOP)) {
      Refuse(directory, "a symbolic link that leads to no directory is in its place");
    }
    if (failure == ENOTDIR || failure == ELOOP) {
      Refuse(directory, "something that is not a directory is in its place");
    }
    Refuse(directory, "it cannot be opened (" + Reason(failure) + ")");
  }
  struct stat opened {};
  std::string why;
  if (::fstat(fd, &opened) != 0) {
    why = "it cannot be examined (" + Reason(errno) + ")";
  } else if (!OwnedByTheAgentOrRoot(opened)) {
    why = "a directory of another user is in its place";
  } else if ((opened.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "a directory that other users may write in is in its place";
  } else {
    // The path still names what was looked at: nothing was swapped in
    // between.
    struct stat entryAgain {};
    struct stat targetAgain {};
    if (::lstat(directory.c_str(), &entryAgain) != 0 || entryAgain.st_dev != entry.st_dev ||
        entryAgain.st_ino != entry.st_ino || ::stat(directory.c_str(), &targetAgain) != 0 ||
        targetAgain.st_dev != opened.st_dev || targetAgain.st_ino != opened.st_ino) {
      why = "it changed while it was checked";
    }
  }
  if (!why.empty()) {
    ::close(fd);
    Refuse(directory, why);
  }
  return {AtPath::Kind::USABLE, fd};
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
    RemoveUnfinishedCacheFile(AT_FDCWD, it->path().string(), it->path().string());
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

void RemoveUnfinishedCacheFile(int directoryFd, const std::string& name, const std::string& path) {
  if (::unlinkat(directoryFd, name.c_str(), 0) == 0) {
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

  // Does the path lead to the directory held? Its number is not given to a
  // directory made later while it is held open.
  bool IsAt(const fs::path& path) const {
    struct stat atPath {};
    return ::stat(path.c_str(), &atPath) == 0 && atPath.st_dev == device && atPath.st_ino == inode;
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

void MessageCache::UseDirectoryAtPathLocked(Sink& sink, Missing missing) {
  const fs::path directory = WithoutTrailingSeparators(sink.directory);
  if (sink.IsAt(directory)) {
    return;
  }
  AtPath found = Examine(directory);
  bool made = false;
  if (found.kind == AtPath::Kind::MISSING) {
    if (missing == Missing::REFUSE) {
      throw std::system_error(std::error_code(ENOENT, std::generic_category()));
    }
    CreatePrivateDirectory(directory.parent_path());
    made = ::mkdir(directory.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
      throw fs::filesystem_error("Unable to create the data buffer directory", directory,
                                 std::error_code(errno, std::generic_category()));
    }
    // What was made a moment ago may have been replaced since by whoever may
    // write in the parent, and what came in its place when it could not be
    // made is anybody's: either is checked like any other directory.
    found = Examine(directory);
    if (found.kind == AtPath::Kind::MISSING) {
      Refuse(directory, "it changed while it was checked");
    }
  }
  if (!made) {
    // Cache files already there count against the bound, and new names
    // continue after the highest counter found.
    unsigned int next = 0;
    try {
      sink.collector->scan_for_files(
          sinks::file::scan_matching,
          boost::filesystem::path(sink.directory + m_cacheFileCommonName + CACHE_FILE_PATTERN_TAIL), &next);
    } catch (...) {
      ::close(found.fd);
      throw;
    }
    sink.counter = std::max(sink.counter, next);
  }
  if (!sink.Hold(found.fd)) {
    Refuse(directory, "something that is not a directory is in its place");
  }
  if (made) {
    Logging::Log::Get()(Logging::warning)
        << "The data buffer directory " << sink.directory << " had gone; it has been made again.";
  } else {
    Logging::Log::Get()(Logging::warning) << "The data buffer directory " << sink.directory
                                          << " has been replaced; the directory now at its path is used.";
  }
}

void MessageCache::AddMessage(std::string text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file_sink) {
    return;
  }
  Sink& sink = *m_file_sink;
  // The check and the write under one lock, into the directory checked: a
  // directory moved or replaced since an earlier pass never receives a file
  // that replay would not find.
  UseDirectoryAtPathLocked(sink, Missing::MAKE);
  struct statvfs space {};
  if (::fstatvfs(sink.directoryFd, &space) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Unable to query the free space of the data buffer directory " + sink.directory);
  }
  if (space.f_bavail == 0) {
    throw std::runtime_error("no space is available in the data buffer directory " + sink.directory);
  }
  if (m_directoryChecked) {
    m_directoryChecked(DirectoryUse::WRITE);
  }
  const std::string name =
      m_cacheFileCommonName + LocalTimeOfName() + "." + std::to_string(sink.counter++) + CACHE_FILE_EXTENSION;
  Utils::WholeFileTarget target;
  target.directoryFd = sink.directoryFd;
  target.name = name;
  target.unfinishedName = UnfinishedCacheFileName(name);
  std::optional<Utils::DirectoryFlushError> notFlushed;
  try {
    Utils::WriteWholeFile(target, text, text.empty() || text.back() != '\n' ? "\n" : "");
  } catch (const Utils::DirectoryFlushError& e) {
    notFlushed = e;  // the file is there all the same and counts against the bound
  }
  // A directory moved from its path while the file was written keeps no file
  // that replay, which reads what is at the path, would never find.
  if (!sink.IsAt(WithoutTrailingSeparators(sink.directory))) {
    ::unlinkat(sink.directoryFd, name.c_str(), 0);
    throw std::runtime_error("The data buffer directory " + sink.directory +
                             " was moved while a cache file was written into it; the file was not kept");
  }
  // The collector applies the size bound, deleting the oldest files first.
  sink.collector->store_file(boost::filesystem::path(sink.directory + name));
  if (notFlushed) {
    throw *notFlushed;
  }
}

CacheDirectory MessageCache::OpenForReplay() {
  std::lock_guard<std::mutex> lock(m_mutex);
  int fd = -1;
  std::string path;
  if (m_file_sink) {
    UseDirectoryAtPathLocked(*m_file_sink, Missing::REFUSE);
    fd = ::fcntl(m_file_sink->directoryFd, F_DUPFD_CLOEXEC, 0);
    path = m_file_sink->directory;
  } else {
    // Nothing was set up to check against: the directory found is taken as
    // it is, as at start.
    fd = ::open(WithoutTrailingSeparators(m_cacheDirectory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    path = m_cacheDirectory;
  }
  if (fd < 0) {
    throw std::system_error(std::error_code(errno, std::generic_category()));
  }
  CacheDirectory opened(fd, std::move(path));
  if (m_directoryChecked) {
    m_directoryChecked(DirectoryUse::REPLAY);
  }
  return opened;
}

void MessageCache::SetDirectoryCheckedSeam(DirectoryCheckedSeam seam) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_directoryChecked = std::move(seam);
}

CacheDirectory::~CacheDirectory() {
  if (m_fd >= 0) {
    ::close(m_fd);
  }
}

std::vector<std::string> CacheDirectory::Names() const {
  // A description of its own: the listing's position is not shared.
  const int copy = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) {
    throw std::system_error(std::error_code(errno, std::generic_category()));
  }
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int failure = errno;
    ::close(copy);
    throw std::system_error(std::error_code(failure, std::generic_category()));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  const int failure = errno;
  ::closedir(listing);
  if (failure != 0) {
    throw std::system_error(std::error_code(failure, std::generic_category()));
  }
  return names;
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
