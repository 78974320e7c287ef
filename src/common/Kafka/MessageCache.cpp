#include "common/Kafka/MessageCache.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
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

#include "common/Kafka/KafkaSendRules.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/Descriptor.h"
#include "common/utils/HourlyGate.h"
#include "common/utils/WholeFile.h"

namespace Common {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t BYTES_PER_MB = 1048576;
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

// "2024-03-05_14-07-00": the local time at which a cache file is opened.
std::string LocalTimeOfName() {
  const boost::posix_time::ptime now = Utils::Clock::LocalNow();
  const auto date = now.date();
  const auto time = now.time_of_day();
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d_%02d-%02d-%02d", static_cast<int>(date.year()),
                static_cast<int>(date.month().as_number()), static_cast<int>(date.day()),
                static_cast<int>(time.hours()), static_cast<int>(time.minutes()), static_cast<int>(time.seconds()));
  return text;
}

[[noreturn]] void Refuse(const fs::path& directory, const std::string& why) {
  throw DirectoryRefused("The data buffer directory " + directory.string() + "/ is not used: " + why);
}

// Only the agent's user and root may choose where the host's metrics go or
// what is read back as the cache: whatever another user can change is refused.
bool OwnedByTheAgentOrRoot(const struct stat& info) {
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// A chain of links longer than the kernel follows leads nowhere.
constexpr int MAX_LINK_HOPS = 40;

// What a path is that leads to no directory through what the directory rule
// allows. Where the cache is used, it is refused: nothing is made in the
// target of a link that leads nowhere, and a loop leads nowhere either. Where
// the data buffer option is weighed, it is nothing usable: a file or a
// dangling link there quietly keeps the current directory, while a loop of
// such links cannot be followed, as the system says when it tries.
enum class NoDirectory { REFUSED, NOTHING_USABLE };

using Utils::Descriptor;

// The directory at a path, opened after the directory rule; no descriptor
// when nothing is there.
struct AtPath {
  Descriptor fd;
  dev_t device = 0;
  ino_t inode = 0;
};

// One element still to follow: of the path itself, or of a link's target.
struct Element {
  std::string name;
  bool ofThePath;
};

void PushElements(std::vector<Element>& pending, const fs::path& path, bool ofThePath) {
  std::vector<Element> elements;
  for (const auto& element : path.relative_path()) {
    elements.push_back({element.string(), ofThePath});
  }
  pending.insert(pending.end(), elements.rbegin(), elements.rend());
}

// Nothing but "" and "." left: the element just taken is the last one.
bool NothingLeft(const std::vector<Element>& pending) {
  return std::all_of(pending.begin(), pending.end(), [](const Element& e) { return e.name.empty() || e.name == "."; });
}

// One element of a path, opened without following it. Asked for as a
// directory first, so that an automount point there (autofs, an automounted
// volume) is mounted, as a whole-path open would mount it; a link or a file
// is then opened as itself.
Descriptor OpenElement(int at, const std::string& name) {
  Descriptor opened(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (opened.Get() < 0 && errno == ENOTDIR) {
    opened = Descriptor(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  return opened;
}

// The path cannot be followed or the directory opened (a directory on the
// way that may not be searched, a failing disk): no breach of the rule, but
// the system's failure, reported as such.
[[noreturn]] void Unreachable(const fs::path& directory, int failure) {
  throw std::system_error(failure, std::generic_category(),
                          "The data buffer directory " + directory.string() + "/ cannot be examined");
}

[[noreturn]] void CannotMake(const fs::path& directory, int failure) {
  throw fs::filesystem_error("Unable to create the data buffer directory", directory,
                             std::error_code(failure, std::generic_category()));
}

// The directory rule (see OpenUsableCacheDirectory), applied while the path
// is followed element by element through descriptors, as the kernel follows
// it: every link met, in any element of the path and in the targets of
// links, must be owned by the agent's user or root, or another user could
// lead the cache wherever that user likes; and what is opened in the end is
// the very directory reached by the elements checked, so nothing swapped in
// on the path between the check and the use is used. Anything that may not
// be used is refused (DirectoryRefused, naming the path and what is there).
//
// With `make`, missing elements of the path itself are made on the way
// (mode 0700: the cache holds metric data of this host), each in the very
// directory reached before it, and `made` tells whether the last one was;
// a path that leads nowhere else throws filesystem_error. Without it,
// nothing there gives fd -1.
//
// Where the path leads to no directory through what the rule allows (a
// file, or a link of the agent's user or root that leads to a file or to
// nothing), `noDirectory` says what that is (see NoDirectory); a loop of such
// links at its place is refused where the cache is used and cannot be
// followed where the option is weighed.
AtPath Examine(const fs::path& directory, bool make, bool& made, NoDirectory noDirectory) {
  const bool nothingUsable = noDirectory == NoDirectory::NOTHING_USABLE;
  made = false;
  // A relative path starts where the kernel starts it: the working directory.
  const auto start = [&directory](const char* from) {
    Descriptor opened(::open(from, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (opened.Get() < 0) {
      Unreachable(directory, errno);
    }
    return opened;
  };
  Descriptor at = start(directory.is_absolute() ? "/" : ".");
  // For the lines only: where the walk is, as a path.
  fs::path reached = directory.is_absolute() ? "/" : ".";
  // The owner of the directory the walk is in: a directory of another user
  // that may not be searched is that user's choice, not the system's failure.
  const auto ownerOf = [&directory](int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      Unreachable(directory, errno);
    }
    return info.st_uid;
  };
  uid_t atOwner = ownerOf(at.Get());
  std::vector<Element> pending;
  PushElements(pending, directory, true);
  int links = 0;
  // The last element was a link: what it leads to is what is in its place.
  bool throughLastLink = false;
  // The path leads nowhere: there is nothing at it, unless a link in its
  // place leads there.
  const auto nowhere = [&](int failure) {
    if (throughLastLink && !nothingUsable) {
      Refuse(directory, "a symbolic link that leads to no directory is in its place");
    }
    if (make) {
      CannotMake(directory, failure);
    }
    return AtPath{};
  };
  while (!pending.empty()) {
    const Element element = pending.back();
    pending.pop_back();
    if (element.name.empty() || element.name == ".") {
      continue;
    }
    const bool last = NothingLeft(pending);
    Descriptor next = OpenElement(at.Get(), element.name);
    if (next.Get() < 0 && errno == ENOENT && make && element.ofThePath) {
      if (::mkdirat(at.Get(), element.name.c_str(), 0700) == 0) {
        made = last;
      } else if (errno != EEXIST) {
        CannotMake(directory, errno);
      }
      next = OpenElement(at.Get(), element.name);
    }
    const fs::path here =
        element.name == ".." ? (reached.has_relative_path() ? reached.parent_path() : reached) : reached / element.name;
    if (next.Get() < 0) {
      const int failure = errno;
      if (failure == EACCES && atOwner != ::geteuid() && atOwner != 0) {
        Refuse(directory,
               "a directory of another user that may not be searched is on its path (" + reached.string() + ")");
      }
      if (failure != ENOENT && failure != ENOTDIR) {
        Unreachable(directory, failure);
      }
      return nowhere(failure);
    }
    struct stat info {};
    if (::fstat(next.Get(), &info) != 0) {
      // A file system that refuses to say what one of its files is, even
      // to root, is one that its user keeps to itself, such as FUSE without
      // allow_other: that user's, not the system's failure.
      if (errno == EACCES) {
        Refuse(directory, last ? "a file system of another user is in its place"
                               : "a file system of another user is on its path (" + here.string() + ")");
      }
      Unreachable(directory, errno);
    }
    if (S_ISLNK(info.st_mode)) {
      if (!OwnedByTheAgentOrRoot(info)) {
        Refuse(directory, last ? "a symbolic link of another user is in its place"
                               : "a symbolic link of another user is on its path (" + here.string() + ")");
      }
      if (++links > MAX_LINK_HOPS) {
        if (!last || nothingUsable) {
          Unreachable(directory, ELOOP);
        }
        Refuse(directory, "a symbolic link that leads to no directory is in its place");
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlinkat(next.Get(), "", target.data(), target.size());
      if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
        Unreachable(directory, length < 0 ? errno : ENAMETOOLONG);
      }
      target.resize(static_cast<std::size_t>(length));
      throughLastLink = throughLastLink || last;
      if (target.empty()) {
        return nowhere(ENOENT);  // the kernel finds nothing behind an empty link
      }
      if (target.front() == '/') {
        at = start("/");
        reached = "/";
        atOwner = ownerOf(at.Get());
      }
      PushElements(pending, target, false);
      continue;
    }
    if (!last && !S_ISDIR(info.st_mode)) {
      return nowhere(ENOTDIR);
    }
    at = std::move(next);
    reached = here;
    atOwner = info.st_uid;
  }
  struct stat found {};
  if (::fstat(at.Get(), &found) != 0) {
    Unreachable(directory, errno);
  }
  if (!S_ISDIR(found.st_mode)) {
    if (nothingUsable) {
      return AtPath{};
    }
    Refuse(directory, throughLastLink ? "a symbolic link that leads to no directory is in its place"
                                      : "something that is not a directory is in its place");
  }
  if (!OwnedByTheAgentOrRoot(found)) {
    Refuse(directory, "a directory of another user is in its place");
  }
  if ((found.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Refuse(directory, "a directory that other users may write in is in its place");
  }
  // The directory reached, now opened to be read and written in.
  Descriptor opened(::openat(at.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.Get() < 0) {
    throw DirectoryNotOpened(errno, std::generic_category(),
                             "The data buffer directory " + directory.string() + "/ cannot be examined");
  }
  return {std::move(opened), found.st_dev, found.st_ino};
}

// The names in the directory open as `directoryFd`, "." and ".." left out;
// throws std::system_error when it cannot be listed.
std::vector<std::string> NamesIn(int directoryFd) {
  // A description of its own: the listing's position is not shared.
  const int copy = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// A file that counts against the size bound.
struct CountedFile {
  std::string name;
  Kafka::CacheFileName parsed;
  std::uintmax_t size;
};

// The files the cache wrote, with a cache file's name, in the directory open
// as `directoryFd`, links never followed: what the size bound counts. Only this
// directory's own files count, so no file of a directory that has gone from
// the path is ever counted or deleted here.
std::vector<CountedFile> CountedFilesIn(int directoryFd) {
  std::vector<CountedFile> files;
  for (std::string& name : NamesIn(directoryFd)) {
    auto parsed = Kafka::ParseCacheFileName(name);
    struct stat info {};
    if (!parsed || ::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !IsCacheWrittenFile(info)) {
      continue;
    }
    files.push_back({std::move(name), std::move(*parsed), static_cast<std::uintmax_t>(info.st_size)});
  }
  return files;
}

// The counter of the next file, named at `time`: one more than that of every
// file before it in this sink (`sinkCounter`, moved on) and in the directory,
// while a name can carry it. Only a name put there by hand takes the counter
// so far; every name the cache writes must still be one that replay reads and
// the bound counts, and sort after the files of its second. So from then on
// the new file's counter is one more than the highest among the files named
// in its second (0 when there are none). Only where a name of its second
// already carries the highest counter does it take the lowest one left
// there, and sort before that name.
std::uint64_t NextCounter(const std::vector<CountedFile>& counted, const std::string& time,
                          std::uint64_t& sinkCounter) {
  constexpr std::uint64_t MAX = Kafka::MAX_CACHE_FILE_COUNTER;
  bool beyond = sinkCounter > MAX;
  for (const CountedFile& file : counted) {
    if (file.parsed.counter >= MAX) {
      beyond = true;
    } else {
      sinkCounter = std::max(sinkCounter, file.parsed.counter + 1);
    }
  }
  if (!beyond) {
    return sinkCounter++;
  }
  std::vector<std::uint64_t> taken;
  for (const CountedFile& file : counted) {
    if (file.parsed.time == time) {
      taken.push_back(file.parsed.counter);
    }
  }
  std::sort(taken.begin(), taken.end());
  std::uint64_t next = 0;
  if (!taken.empty() && taken.back() < MAX) {
    next = taken.back() + 1;
  } else {
    for (const std::uint64_t counter : taken) {
      if (counter > next) {
        break;
      }
      next = counter + 1;
    }
  }
  sinkCounter = next + 1;
  return next;
}

// A file the bound could not delete, with the errno value of the failure.
struct NotDeleted {
  std::string name;
  int failure = 0;
};

// Deletes the oldest of `files` until they and the newest file, of
// `newestSize` bytes, fit in `bound` bytes; the newest file itself stays,
// even alone over the bound. Returns the first file it could not delete.
std::optional<NotDeleted> KeepWithinBound(int directoryFd, std::vector<CountedFile>& files, std::uintmax_t newestSize,
                                          std::uintmax_t bound) {
  std::uintmax_t total = newestSize;
  for (const CountedFile& file : files) {
    total += file.size;
  }
  if (total <= bound) {
    return std::nullopt;
  }
  std::optional<NotDeleted> notDeleted;
  std::sort(files.begin(), files.end(), [](const CountedFile& a, const CountedFile& b) {
    return Kafka::ReplaysBefore(a.parsed, a.name, b.parsed, b.name);
  });
  for (const CountedFile& file : files) {
    if (total <= bound) {
      break;
    }
    if (::unlinkat(directoryFd, file.name.c_str(), 0) == 0 || errno == ENOENT) {
      total -= file.size;
    } else if (!notDeleted) {
      notDeleted = NotDeleted{file.name, errno};
    }
  }
  return notDeleted;
}

// Removes the files that a run which ended while writing left under their
// unfinished names; they are cut, and nothing else ever renames them.
void RemoveUnfinishedFiles(int directoryFd, const std::string& directory) {
  std::vector<std::string> names;
  try {
    names = NamesIn(directoryFd);
  } catch (const std::system_error&) {
    return;  // the writes and replays that follow say what is wrong
  }
  for (const std::string& name : names) {
    struct stat info {};
    if (IsUnfinishedCacheFileName(name) && ::fstatat(directoryFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      RemoveUnfinishedCacheFile(directoryFd, name, directory + name);
    }
  }
}

}  // namespace

bool IsCacheWrittenFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && OwnedByTheAgentOrRoot(info);
}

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
// whole. It keeps the size bound itself too, over what the directory in use
// holds: a file collector's own list of files would outlive the directory it
// describes and have the bound delete files of a directory under it.
struct MessageCache::Sink {
  std::string directory;     // the one the sink was built with, ending in "/"
  std::uintmax_t bound = 0;  // bytes
  // The directory the files go into, opened once it passed the directory
  // rule; none while none has. Held open, so that its number names it alone:
  // an operator's rm and mkdir give the new directory a number of its own.
  Descriptor held;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t counter = 0;  // at least that of the next file
  // Whoever may write in the parent can take the directory away at every
  // pass: that it was made again is said once an hour at most.
  Utils::HourlyGate madeAgainHour;
  // The directories said to be in use in place of another this hour: each is
  // said once an hour, and every other one when it comes.
  std::int64_t replacedHour = Utils::HourlyGate::NEVER;
  std::set<std::pair<dev_t, ino_t>> replacedThisHour;

  bool FirstReplacementThisHour(const AtPath& found) {
    const std::int64_t hour = Utils::HourlyGate::HourOf(Utils::Clock::UtcNow());
    if (hour != replacedHour) {
      replacedHour = hour;
      replacedThisHour.clear();
    }
    return replacedThisHour.insert({found.device, found.inode}).second;
  }

  // Does the path lead to the directory in use?
  bool IsAt(const fs::path& path) const {
    struct stat atPath {};
    return held.Valid() && ::stat(path.c_str(), &atPath) == 0 && atPath.st_dev == device && atPath.st_ino == inode;
  }

  bool InUse(const AtPath& found) const { return held.Valid() && found.device == device && found.inode == inode; }

  void Use(AtPath& found) {
    held = std::move(found.fd);
    device = found.device;
    inode = found.inode;
  }
};

namespace {

std::optional<CacheDirectory> OpenCacheDirectory(const std::string& directory, NoDirectory noDirectory) {
  bool made = false;
  AtPath found = Examine(WithoutTrailingSeparators(directory), false, made, noDirectory);
  if (found.fd.Get() < 0) {
    return std::nullopt;
  }
  return std::optional<CacheDirectory>(std::in_place, found.fd.Release(), directory);
}

}  // namespace

std::optional<CacheDirectory> OpenUsableCacheDirectory(const std::string& directory) {
  return OpenCacheDirectory(directory, NoDirectory::REFUSED);
}

std::optional<CacheDirectory> OpenOptionCacheDirectory(const std::string& directory) {
  return OpenCacheDirectory(directory, NoDirectory::NOTHING_USABLE);
}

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

  auto sink = std::make_shared<Sink>();
  sink->directory = m_cacheDirectory;
  sink->bound = SizeInBytes(sizeMB);
  try {
    RemoveUnfinishedFiles(UseDirectoryAtPathLocked(*sink, Missing::MAKE_QUIETLY),
                          WithoutTrailingSeparators(sink->directory).string() + "/");
  } catch (const DirectoryRefused&) {
    // Not in use; each write and replay applies the rule again and says why.
  }
  m_file_sink = std::move(sink);
}

void MessageCache::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ResetLocked();
}

void MessageCache::ResetLocked() {
  m_file_sink.reset();
}

int MessageCache::UseDirectoryAtPathLocked(Sink& sink, Missing missing) {
  const fs::path directory = WithoutTrailingSeparators(sink.directory);
  // The rule is applied to the directory in use too: a chmod or chown since
  // the last use, or a link of another user now leading to it, is refused
  // like anything else put there.
  bool made = false;
  AtPath found = Examine(directory, missing != Missing::REFUSE, made, NoDirectory::REFUSED);
  if (found.fd.Get() < 0) {
    throw std::system_error(std::error_code(ENOENT, std::generic_category()));
  }
  if (sink.InUse(found)) {
    return sink.held.Get();
  }
  const bool replacing = sink.held.Valid();
  sink.Use(found);
  const bool announce =
      made ? missing == Missing::MAKE && sink.madeAgainHour.Pass() : replacing && sink.FirstReplacementThisHour(found);
  if (!announce) {
    return sink.held.Get();
  }
  if (made) {
    Logging::Log::Get()(Logging::warning)
        << "The data buffer directory " << sink.directory << " had gone; it has been made again.";
  } else {
    Logging::Log::Get()(Logging::warning) << "The data buffer directory " << sink.directory
                                          << " has been replaced; the directory now at its path is used.";
  }
  return sink.held.Get();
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
  const int directory = UseDirectoryAtPathLocked(sink, Missing::MAKE);
  struct statvfs space {};
  if (::fstatvfs(directory, &space) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "Unable to query the free space of the data buffer directory " + sink.directory);
  }
  if (space.f_bavail == 0) {
    throw std::runtime_error("no space is available in the data buffer directory " + sink.directory);
  }
  if (m_directoryChecked) {
    m_directoryChecked(DirectoryUse::WRITE);
  }
  // What the directory holds now: the bound counts it, and the new name
  // continues after its highest counter.
  std::vector<CountedFile> counted;
  try {
    counted = CountedFilesIn(directory);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "Unable to list the data buffer directory " + sink.directory);
  }
  const std::string time = LocalTimeOfName();
  const std::string name = m_cacheFileCommonName + time + "." +
                           std::to_string(NextCounter(counted, time, sink.counter)) + CACHE_FILE_EXTENSION;
  const std::string_view tail = text.empty() || text.back() != '\n' ? "\n" : "";
  Utils::WholeFileTarget target;
  target.directoryFd = directory;
  target.name = name;
  target.unfinishedName = UnfinishedCacheFileName(name);
  // Metric data of this host: for the agent's user alone, whatever the umask
  // and the directory's mode.
  target.mode = 0600;
  std::optional<Utils::DirectoryFlushError> notFlushed;
  try {
    Utils::WriteWholeFile(target, text, tail);
  } catch (const Utils::DirectoryFlushError& e) {
    notFlushed = e;  // the file is there all the same and counts against the bound
  }
  // A directory moved from its path while the file was written keeps no file
  // that replay, which reads what is at the path, would never find.
  if (!sink.IsAt(WithoutTrailingSeparators(sink.directory))) {
    ::unlinkat(directory, name.c_str(), 0);
    throw std::runtime_error("The data buffer directory " + sink.directory +
                             " was moved while a cache file was written into it; the file was not kept");
  }
  const auto notDeleted = KeepWithinBound(directory, counted, text.size() + tail.size(), sink.bound);
  if (notDeleted && m_undeletableHour.Pass()) {
    Logging::Log::Get()(Logging::warning) << "The cache file " << sink.directory << notDeleted->name
                                          << " could not be removed to keep the data buffer within its size. Reason: "
                                          << std::strerror(notDeleted->failure);
  }
  if (notFlushed) {
    throw *notFlushed;
  }
}

CacheDirectory MessageCache::OpenForReplay() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::optional<CacheDirectory> opened;
  if (m_file_sink) {
    std::string path = m_file_sink->directory;
    const int fd = ::fcntl(UseDirectoryAtPathLocked(*m_file_sink, Missing::REFUSE), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      throw std::system_error(std::error_code(errno, std::generic_category()));
    }
    opened.emplace(fd, std::move(path));
  } else if (auto usable = OpenUsableCacheDirectory(m_cacheDirectory)) {
    opened.emplace(std::move(*usable));
  } else {
    throw std::system_error(std::error_code(ENOENT, std::generic_category()));
  }
  if (m_directoryChecked) {
    m_directoryChecked(DirectoryUse::REPLAY);
  }
  return std::move(*opened);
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
  return NamesIn(m_fd);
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
