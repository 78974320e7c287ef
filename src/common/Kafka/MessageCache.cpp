#include "common/Kafka/MessageCache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/sinks/text_file_backend.hpp>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"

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

[[noreturn]] void ThrowSystemReason(int failure) {
  throw std::runtime_error(std::strerror(failure));
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (written == 0) {
      // A write that takes nothing and reports no error makes no progress.
      errno = EIO;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Writes the text and its closing line break to a new file at `path` and
// flushes it to the disk. On any failure the file is removed and the
// system's reason thrown: a cut file is never left behind.
void WriteWholeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    // Left by a run that stopped while writing a file of the same name.
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    ThrowSystemReason(errno);
  }
  const bool newline = text.empty() || text.back() != '\n';
  bool written = WriteAll(fd, text.data(), text.size()) && (!newline || WriteAll(fd, "\n", 1));
  // Space that the file system only allots when the data reaches the disk,
  // and I/O errors, show here.
  written = written && ::fsync(fd) == 0;
  const int failure = errno;
  if (::close(fd) != 0 && written) {
    const int closeFailure = errno;
    ::unlink(path.c_str());
    ThrowSystemReason(closeFailure);
  }
  if (!written) {
    ::unlink(path.c_str());
    ThrowSystemReason(failure);
  }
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
  boost::shared_ptr<sinks::file::collector> collector;
  unsigned int counter = 0;  // of the next file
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
  const std::string path = sink.directory + name;
  const std::string unfinished = sink.directory + UnfinishedCacheFileName(name);
  WriteWholeFile(unfinished, text);
  if (::rename(unfinished.c_str(), path.c_str()) != 0) {
    const int failure = errno;
    ::unlink(unfinished.c_str());
    ThrowSystemReason(failure);
  }
  // The collector applies the size bound, deleting the oldest files first.
  sink.collector->store_file(boost::filesystem::path(path));
}

void MessageCache::RestoreDirectory() {
  std::string restored;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file_sink) {
      return;
    }
    const fs::path directory = WithoutTrailingSeparators(m_file_sink->directory);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(directory, ec)) || (ec && ec != std::errc::no_such_file_or_directory)) {
      return;  // there, or not to be judged from here: the write says what is wrong
    }
    CreatePrivateDirectory(directory);
    restored = m_file_sink->directory;
  }
  Logging::Log::Get()(Logging::warning) << "The data buffer directory " << restored
                                        << " had gone; it has been made again.";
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
