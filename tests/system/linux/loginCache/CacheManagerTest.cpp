// The user-name cache: lookups through a user database seam, expiry on the
// clock seam, the cleanup thread's start, stop and wake-up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "system/linux/loginCache/CacheManager.h"

using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using Common::Logging::debug;
using System::LoginCache::CacheManager;
using TestSupport::ClockOverride;
using TestSupport::LogCapture;
using namespace std::chrono_literals;

namespace {

const auto START = time_from_string("2024-03-05 10:00:00");

// 0 -> root, 1000 -> alice, anything else has no entry; counts the questions.
struct FakeUsers {
  std::atomic<int> asked{0};
  System::LoginCache::UserLookup Lookup() {
    return [this](uid_t uid) -> std::optional<std::string> {
      ++asked;
      if (uid == 0) {
        return "root";
      }
      if (uid == 1000) {
        return "alice";
      }
      return std::nullopt;
    };
  }
};

std::string NotFound(const std::string& id) {
  return "Username for user id " + id + " is not found in user name cache. Requesting  information from system.";
}

}  // namespace

TEST(CacheManager, KnownIdsAreAskedOnceUnknownIdsEveryTime) {
  ClockOverride clock(START);
  LogCapture log(debug);
  FakeUsers users;
  CacheManager cache(std::chrono::milliseconds(600000), users.Lookup());

  EXPECT_EQ(cache.getUserName("1000"), "alice");
  EXPECT_EQ(cache.getUserName("1000"), "alice");
  EXPECT_EQ(users.asked, 1) << "the second request is served from memory";
  EXPECT_EQ(log.Count(debug, NotFound("1000")), 1U);

  EXPECT_EQ(cache.getUserName("4242"), "N/A");
  EXPECT_EQ(cache.getUserName("4242"), "N/A");
  EXPECT_EQ(log.Count(debug, NotFound("4242")), 2U) << "an id without an entry is not cached";
  EXPECT_EQ(cache.getCachedItemsCount(), 1U);

  EXPECT_EQ(cache.getProcessUserNameFromSystem("0"), "root");
  EXPECT_EQ(cache.getCachedItemsCount(), 1U) << "asking the system directly does not fill the cache";
  EXPECT_THROW(cache.getUserName("x1"), std::invalid_argument);
}

TEST(CacheManager, RealUserDatabaseKnowsRoot) {
  CacheManager cache;
  EXPECT_EQ(cache.getProcessUserNameFromSystem("0"), "root");
  EXPECT_EQ(cache.getProcessUserNameFromSystem("4294967294"), "N/A");
}

TEST(CacheManager, EntriesExpireAfterAnHourWithoutRequest) {
  ClockOverride clock(START);
  LogCapture log(debug);
  FakeUsers users;
  CacheManager cache(std::chrono::milliseconds(20), users.Lookup());
  // root is asked a second before alice: the pass that finds root idle for
  // just over an hour finds alice idle for exactly an hour.
  ASSERT_EQ(cache.getUserName("0"), "root");
  clock.Advance(seconds(1));
  ASSERT_EQ(cache.getUserName("1000"), "alice");
  cache.Start();

  const std::string removed = "Username 'alice' has not been requested for 3601000ms. Removing it from cache. ";
  clock.Advance(seconds(3600));
  // A pass has run on the advanced clock once root, idle for 3601 s, is gone.
  ASSERT_TRUE(TestSupport::WaitFor([&] { return cache.getCachedItemsCount() == 1; }, 30s));
  EXPECT_EQ(log.Count(debug, "Username 'root' has not been requested for 3601000ms. Removing it from cache. "), 1U);
  EXPECT_EQ(log.Count(debug, removed), 0U) << "3600 s is not more than an hour";

  clock.Advance(seconds(1));
  EXPECT_TRUE(TestSupport::WaitFor([&] { return cache.getCachedItemsCount() == 0; }, 30s));
  cache.Stop();
  EXPECT_EQ(log.Count(debug, removed), 1U);
}

TEST(CacheManager, SecondStartRaisesAndStopAllowsARestart) {
  FakeUsers users;
  CacheManager cache(std::chrono::milliseconds(600000), users.Lookup());
  EXPECT_FALSE(cache.IsAlive());
  cache.Start();
  EXPECT_TRUE(cache.IsAlive());
  try {
    cache.Start();
    ADD_FAILURE() << "a second start must raise";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Attempt to start login cache update thread when it was already running");
  }
  EXPECT_TRUE(cache.IsAlive()) << "the running thread is unaffected";
  cache.Stop();
  EXPECT_FALSE(cache.IsAlive());
  cache.Start();
  EXPECT_TRUE(cache.IsAlive());
}

TEST(CacheManager, DestructionDuringThePauseReturnsAtOnce) {
  ClockOverride clock(START);
  LogCapture log(debug);
  std::chrono::steady_clock::time_point begin;
  {
    CacheManager cache;  // the ten-minute pause
    ASSERT_EQ(cache.getUserName("0"), "root");
    clock.Advance(seconds(7200));
    cache.Start();
    // The first pass drops the stale entry; the thread holds its lock from
    // that pass into the pause, so the stop below finds it pausing.
    ASSERT_TRUE(TestSupport::WaitFor([&] { return cache.getCachedItemsCount() == 0; }, 30s));
    begin = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_EQ(log.Count(debug, "Cache cleanup thread is notified by condition variable."), 1U);
}

// Lookups on one thread against cleanup passes on the cache's own: the
// ThreadSanitizer build runs this one.
TEST(CacheManager, LookupsAgainstCleanup) {
  FakeUsers users;
  CacheManager cache(std::chrono::milliseconds(1), users.Lookup());
  cache.Start();
  const auto end = std::chrono::steady_clock::now() + 300ms;
  std::size_t lookups = 0;
  do {
    EXPECT_EQ(cache.getUserName(lookups % 2 == 0 ? "0" : "1000"), lookups % 2 == 0 ? "root" : "alice");
    ++lookups;
    EXPECT_TRUE(cache.IsAlive());
  } while (std::chrono::steady_clock::now() < end);
  cache.Stop();
  EXPECT_GT(lookups, 0U);
}
