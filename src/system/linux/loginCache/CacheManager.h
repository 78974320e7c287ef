#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <sys/types.h>

#include <boost/date_time/posix_time/ptime.hpp>

namespace System::LoginCache {

// Pause between two cleanup passes.
inline constexpr std::chrono::milliseconds CACHE_THREAD_CHECK_TIME{600000};
// An entry not requested for longer than this (milliseconds) is removed.
inline constexpr std::int64_t USERNAME_EXPIRE_TIME = 3600000;
// The name given when the user database has none.
inline constexpr char UNAVAILABLE_USERNAME[] = "N/A";

// Asks the user database for the name of a user id; nothing when it has no
// entry with a name.
using UserLookup = std::function<std::optional<std::string>(uid_t)>;
// The system's user database through getpwuid_r, which two process data
// groups (the old one still finishing its cycle beside the new one after a
// reconfiguration) may call at the same time.
std::optional<std::string> LookupUserName(uid_t uid);

// User ids to user names for the process data group. A name is asked of the
// user database once and then served from memory; a cleanup thread drops the
// names nobody asked for during an hour, so the cache follows users that come
// and go.
//
// Threads: the owner's task calls everything; the cleanup thread only runs
// passes. Lock order: m_tmutex before m_userNamesMapMutex; getUserName never
// takes m_tmutex.
class CacheManager {
 public:
  CacheManager();
  explicit CacheManager(std::chrono::milliseconds threadSleepTime, UserLookup lookup = LookupUserName);
  ~CacheManager();
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  // Starts the cleanup thread. Throws std::runtime_error when it already runs.
  void Start();
  // Stops the cleanup thread and waits for it; a pass under way ends first.
  void Stop();
  bool IsAlive() const;

  // The cached name, else the user database's (cached when it has one), else
  // "N/A". A user id text that is not a number raises std::stoul's error.
  std::string getUserName(const std::string& userId);
  std::size_t getCachedItemsCount();
  // The user database's answer or "N/A"; the cache is not touched.
  std::string getProcessUserNameFromSystem(const std::string& userId) const;

  void CacheUpdaterThread();

 private:
  using Entry = std::pair<std::string, boost::posix_time::ptime>;

  // One pass over the map; false when the local time could not be read.
  bool CleanupPass();

  std::unique_ptr<std::thread> m_cacheCleanupThread;
  bool m_alive = false;
  std::chrono::milliseconds m_threadSleepTime;
  std::mutex m_userNamesMapMutex;
  std::map<std::string, Entry> m_userNamesMap;
  std::mutex m_tmutex;
  std::condition_variable m_terminate;
  UserLookup m_lookup;
};

}  // namespace System::LoginCache
