/*
 * Maps user id texts to user names. Each name is asked of the user database once and then served
 * from m_userNamesMap. getUserName and the background cleanup pass share that map under
 * m_userNamesMapMutex. Every hit stamps its entry with the local time in whole seconds, and the
 * pass removes entries whose stamp is older than USERNAME_EXPIRE_TIME. Start launches
 * CacheUpdaterThread, which holds m_tmutex except while it sleeps on m_terminate. Stop clears
 * m_alive under that mutex, then notifies and joins; the destructor calls Stop.
 */
#include "system/linux/loginCache/CacheManager.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/logging/Log.h"
#include "common/utils/Clock.h"

namespace System::LoginCache {

using Common::Logging::Log;

namespace {

// The last-request time is kept in whole seconds.
boost::posix_time::ptime LocalNowSeconds() {
  // A special clock value throws. Callers catch it: getUserName then answers "N/A" without
  // caching, and CleanupPass returns false.
  const boost::posix_time::ptime now = Common::Utils::Clock::LocalNow();
  if (now.is_special()) {
    throw std::runtime_error("The current local time is not available.");
  }
  const boost::posix_time::time_duration day = now.time_of_day();
  // Drops the fraction, so 10:15:30.750 becomes 10:15:30.
  return {now.date(), boost::posix_time::seconds(day.total_seconds())};
}

}  // namespace

std::optional<std::string> LookupUserName(uid_t uid) {
  // sysconf returns -1 when the system gives no hint. The buffer then starts at 1024 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 1024);
  passwd entry{};
  passwd* result = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    // ERANGE means the buffer is too small, so it is doubled, up to 1 MiB (1 << 20). An ERANGE at
    // that size falls through and is answered with nothing.
    if (rc == ERANGE && buffer.size() < (1U << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A non-zero rc is a lookup error. A null result means the database has no entry for the uid.
    if (rc != 0 || result == nullptr || result->pw_name == nullptr) {
      return std::nullopt;
    }
    return std::string(result->pw_name);
  }
}

CacheManager::CacheManager() : CacheManager(CACHE_THREAD_CHECK_TIME) {}

CacheManager::CacheManager(std::chrono::milliseconds threadSleepTime, UserLookup lookup)
    : m_threadSleepTime(threadSleepTime), m_lookup(std::move(lookup)) {}

CacheManager::~CacheManager() {
  Stop();
}

// m_alive is set before the thread exists, so the thread's first loop check sees true.
void CacheManager::Start() {
  if (IsAlive()) {
    throw std::runtime_error("Attempt to start login cache update thread when it was already running");
  }
  {
    std::lock_guard<std::mutex> lock(m_tmutex);
    m_alive = true;
  }
  // A stopped thread has been joined by Stop, so replacing it is safe.
  m_cacheCleanupThread = std::make_unique<std::thread>(&CacheManager::CacheUpdaterThread, this);
}

// Clearing the flag under m_tmutex means the thread is either waiting, and the notify wakes it, or
// inside a pass, and it re-checks the flag before it waits again. This way the notification cannot
// fall between the check and the wait. With no thread, only the flag is cleared.
void CacheManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_tmutex);
    m_alive = false;
  }
  m_terminate.notify_one();
  if (m_cacheCleanupThread && m_cacheCleanupThread->joinable()) {
    m_cacheCleanupThread->join();
  }
}

bool CacheManager::IsAlive() const {
  return m_alive && m_cacheCleanupThread && m_cacheCleanupThread->joinable();
}

// The map mutex is held for the whole call, including the database lookup, so a cleanup pass
// waits. A hit refreshes the stamp, so names in steady use never expire.
std::string CacheManager::getUserName(const std::string& userId) {
  std::lock_guard<std::mutex> lock(m_userNamesMapMutex);
  try {
    const auto found = m_userNamesMap.find(userId);
    if (found != m_userNamesMap.end()) {
      found->second.second = LocalNowSeconds();
      return found->second.first;
    }
    Log::Get()(Common::Logging::debug) << "Username for user id " << userId
                                       << " is not found in user name cache. Requesting  information from system.";
    std::string name = getProcessUserNameFromSystem(userId);
    // "N/A" is not cached, so a user created later is found on the next request.
    if (name == UNAVAILABLE_USERNAME) {
      return name;
    }
    m_userNamesMap.emplace(userId, Entry(name, LocalNowSeconds()));
    return name;
  } catch (const std::runtime_error& e) {
    Log::Get()(Common::Logging::error) << "Get user name error for user id " << userId << ". Error: " << e.what();
    return UNAVAILABLE_USERNAME;
  }
}

std::size_t CacheManager::getCachedItemsCount() {
  std::lock_guard<std::mutex> lock(m_userNamesMapMutex);
  return m_userNamesMap.size();
}

std::string CacheManager::getProcessUserNameFromSystem(const std::string& userId) const {
  std::string result = UNAVAILABLE_USERNAME;
  // With a 32-bit uid_t, "4294967296" exceeds (uid_t)-1 = 4294967295 and gives "N/A" without a
  // lookup.
  const unsigned long uid = std::stoul(userId);
  if (uid > static_cast<unsigned long>(static_cast<uid_t>(-1))) {
    return result;  // no user database holds an id beyond uid_t
  }
  if (m_lookup) {
    if (std::optional<std::string> name = m_lookup(static_cast<uid_t>(uid))) {
      result = std::move(*name);
    }
  }
  return result;
}

bool CacheManager::CleanupPass() {
  std::lock_guard<std::mutex> lock(m_userNamesMapMutex);
  try {
    const boost::posix_time::ptime now = LocalNowSeconds();
    for (auto it = m_userNamesMap.begin(); it != m_userNamesMap.end();) {
      // Example: an entry stamped 09:00:00 is kept at 10:00:00 (idle exactly 3600000 ms) and
      // removed at 10:00:01.
      const std::int64_t idle = (now - it->second.second).total_milliseconds();
      if (idle > USERNAME_EXPIRE_TIME) {
        Log::Get()(Common::Logging::debug) << "Username '" << it->second.first << "' has not been requested for "
                                           << idle << "ms. Removing it from cache. ";
        it = m_userNamesMap.erase(it);
      } else {
        ++it;
      }
    }
    return true;
  } catch (const std::runtime_error& e) {
    Log::Get()(Common::Logging::error) << "Username cache cleanup error: " << e.what();
    return false;
  }
}

void CacheManager::CacheUpdaterThread() {
  std::unique_lock<std::mutex> lock(m_tmutex);
  while (m_alive) {
    if (!CleanupPass()) {
      // A failed pass loops back without waiting for as long as m_alive stays set.
      continue;  // retried at once
    }
    const auto deadline = std::chrono::system_clock::now() + m_threadSleepTime;
    // wait_until releases m_tmutex while sleeping. An early wake, from Stop's notify or a spurious
    // wake-up, goes back to the loop check.
    if (m_terminate.wait_until(lock, deadline) == std::cv_status::no_timeout) {
      Log::Get()(Common::Logging::debug) << "Cache cleanup thread is notified by condition variable.";
    }
  }
}

}  // namespace System::LoginCache
