// The disk cache: one file per write, whole or absent, the size bound, the
// directory it creates (again), and its separation from the log files.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Kafka/KafkaSendRules.h"
#include "common/Kafka/MessageCache.h"
#include "common/logging/Log.h"
#include "common/utils/WholeFile.h"
#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/RunAsNobody.h"
#include "support/SmallTmpfs.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Common::MessageCache;

std::vector<std::string> CacheFiles(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const auto pa = Common::Kafka::ParseCacheFileName(a);
    const auto pb = Common::Kafka::ParseCacheFileName(b);
    return pa && pb ? pa->counter < pb->counter : a < b;
  });
  return names;
}

// Every path below the directory, links not followed.
std::vector<std::string> Tree(const fs::path& directory) {
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::uint64_t Counter(const std::string& name) {
  const auto parsed = Common::Kafka::ParseCacheFileName(name);
  EXPECT_TRUE(parsed) << name << " is not a cache file name";
  return parsed ? parsed->counter : 0;
}

class MessageCacheTest : public ::testing::Test {
 protected:
  void TearDown() override { MessageCache::Get().Reset(); }

  TestSupport::TempDir m_dir;
};

TEST_F(MessageCacheTest, KeepsTheFilesWithinTheBoundDroppingTheOldestFirst) {
  const fs::path cache = m_dir.path() / "data";
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.AddMessage("before the buffer is enabled");  // no sink: stored nowhere
  messageCache.SetDiskSpaceSize(1);

  // Created by the cache itself: private to the agent's user.
  struct stat info {};
  ASSERT_EQ(::stat(cache.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_empty(cache));

  const std::string first(400 * 1024, 'a');
  const std::string second(400 * 1024, 'b');
  const std::string third(400 * 1024, 'c');
  messageCache.AddMessage(first);
  messageCache.AddMessage(second);
  auto names = CacheFiles(cache);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(TestSupport::ReadFile(cache / names[0]), first + "\n") << "one write, one file, one line break";
  EXPECT_EQ(TestSupport::ReadFile(cache / names[1]), second + "\n");
  EXPECT_EQ(Counter(names[1]), Counter(names[0]) + 1);

  messageCache.AddMessage(third);
  names = CacheFiles(cache);
  ASSERT_EQ(names.size(), 2u) << "1.2 MB would exceed the 1 MB bound";
  EXPECT_EQ(TestSupport::ReadFile(cache / names[0]), second + "\n") << "the oldest file went first";
  EXPECT_EQ(TestSupport::ReadFile(cache / names[1]), third + "\n");

  messageCache.Reset();
  messageCache.AddMessage("after the buffer is disabled");
  EXPECT_EQ(CacheFiles(cache).size(), 2u) << "disabled: nothing new, the old files stay";
}

TEST_F(MessageCacheTest, CountsFilesOfAnEarlierRunAndContinuesTheirCounter) {
  const fs::path cache = m_dir.path() / "data";
  const auto now = fs::file_time_type::clock::now();
  const std::string older = "cache_2024-03-05_10-00-00.3.json";
  const std::string newer = "cache_2024-03-05_10-01-00.7.json";
  m_dir.Write("data/" + older, std::string(400 * 1024, 'o'));
  m_dir.Write("data/" + newer, std::string(400 * 1024, 'n'));
  m_dir.Write("data/notes.txt", "not a cache file");
  // Cut by a run that ended while writing it.
  const std::string unfinished = ".cache_2024-03-05_10-02-00.8.json.tmp";
  m_dir.Write("data/" + unfinished, "[\n  {\n    \"streamData\": \"{\\\"groupN");
  fs::last_write_time(cache / older, now - std::chrono::hours(2));
  fs::last_write_time(cache / newer, now - std::chrono::hours(1));
  fs::permissions(cache, fs::perms(0755));

  TestSupport::LogCapture capture(Common::Logging::debug);
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1);
  messageCache.AddMessage(std::string(400 * 1024, 'x'));
  EXPECT_EQ(capture.Texts(Common::Logging::warning),
            std::vector<std::string>{"Removed the unfinished cache file " + (cache / unfinished).string() +
                                     " left by a write that did not complete."});

  const auto names = CacheFiles(cache);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], newer) << "the earlier run's oldest file made room";
  EXPECT_EQ(Counter(names[1]), 8u) << "the counter continues after the highest one found";
  EXPECT_EQ(names[2], "notes.txt") << "files of other names are not the cache's";
  EXPECT_EQ(fs::status(cache).permissions(), fs::perms(0755)) << "an existing directory keeps its mode";
}

// A cache file put there by hand with the highest counter a name carries
// (19 digits) leaves every later name one that replay reads and the bound
// counts, after the files of its own second.
TEST_F(MessageCacheTest, ANameAtTheHighestCounterLeavesLaterNamesReadable) {
  const TestSupport::ClockOverride clock(boost::posix_time::time_from_string("2024-03-05 10:00:00"));
  const fs::path cache = m_dir.path() / "data";
  const std::string highest = "cache_2020-01-01_00-00-00.9999999999999999999.json";
  const std::string sameSecond = "cache_2024-03-05_10-00-00.9999999999999999990.json";
  m_dir.Write("data/" + highest, "[]");
  m_dir.Write("data/" + sameSecond, "[]");
  fs::permissions(cache, fs::perms(0700));
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1);

  const std::string big(400 * 1024, 'x');
  const auto names = [&cache] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(cache)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  messageCache.AddMessage(big);
  messageCache.AddMessage(big);
  EXPECT_EQ(names(),
            (std::vector<std::string>{highest, sameSecond, "cache_2024-03-05_10-00-00.9999999999999999991.json",
                                      "cache_2024-03-05_10-00-00.9999999999999999992.json"}))
      << "after the highest counter of their second";
  messageCache.AddMessage(big);
  EXPECT_EQ(names(), (std::vector<std::string>{"cache_2024-03-05_10-00-00.9999999999999999992.json",
                                               "cache_2024-03-05_10-00-00.9999999999999999993.json"}))
      << "counted: the bound took the oldest, the hand-made ones first, to keep within 1 MB";
  messageCache.AddMessage("small");
  EXPECT_EQ(names().back(), "cache_2024-03-05_10-00-00.9999999999999999994.json")
      << "once the name at the highest counter has gone, the counter goes on";
}

// The bound counts only what the directory now at the path holds. A
// directory that left the path (moved aside by an operator, or covered by a
// volume mounted over it during an outage) keeps its files out of the count
// while it is away, and once it is back its files are counted, not those of
// the directory that stood in for it: nothing is deleted from a directory
// under the bound.
TEST_F(MessageCacheTest, TheBoundCountsOnlyTheDirectoryInUse) {
  struct Case {
    const char* why;
    // Takes the directory away (fresh: what stands in for it is made by the
    // cache), and brings it back; `aside` is where it may go meanwhile.
    std::function<void(const fs::path& cache, const fs::path& aside)> away;
    std::function<void(const fs::path& cache, const fs::path& aside)> back;
  };
  const Case cases[] = {
      {"moved aside, then moved back",
       [](const fs::path& cache, const fs::path& aside) { fs::rename(cache, aside / "data"); },
       [](const fs::path& cache, const fs::path& aside) {
         fs::rename(cache, aside / "stood-in");
         fs::rename(aside / "data", cache);
       }},
      {"a volume mounted over it, then unmounted",
       [](const fs::path& cache, const fs::path&) {
         ASSERT_EQ(::mount("tmpfs", cache.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
       },
       [](const fs::path& cache, const fs::path&) { ASSERT_EQ(::umount2(cache.c_str(), MNT_DETACH), 0); }},
  };
  if (!TestSupport::EnterPrivateMountNamespace()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  const std::string f(400 * 1024, 'f');
  const std::string g(400 * 1024, 'g');
  const std::string h(400 * 1024, 'h');
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.why);
    const fs::path base = m_dir.path() / ("row" + std::to_string(row));
    const fs::path cache = base / "data";
    const fs::path aside = base / "aside";
    fs::create_directories(aside);
    MessageCache& messageCache = MessageCache::Get();
    messageCache.Initialize(cache.string() + "/");
    messageCache.SetDiskSpaceSize(1);
    messageCache.AddMessage(f);
    const std::string first = CacheFiles(cache).at(0);
    // An hour older than what follows, as the files of an outage an hour back
    // would be.
    fs::last_write_time(cache / first, fs::file_time_type::clock::now() - std::chrono::hours(1));

    c.away(cache, aside);
    messageCache.AddMessage(g);
    messageCache.AddMessage(g);
    ASSERT_EQ(CacheFiles(cache).size(), 2u) << "what stands in for it holds both: 800 KB";
    c.back(cache, aside);
    messageCache.AddMessage(h);

    const auto names = CacheFiles(cache);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], first) << "f is kept: f and h are 800 KB";
    EXPECT_EQ(TestSupport::ReadFile(cache / names[0]), f + "\n");
    EXPECT_EQ(TestSupport::ReadFile(cache / names[1]), h + "\n");
    std::uintmax_t total = 0;
    for (const auto& name : names) {
      total += fs::file_size(cache / name);
    }
    EXPECT_LE(total, 1048576u);
    if (fs::exists(aside / "stood-in")) {
      EXPECT_EQ(CacheFiles(aside / "stood-in").size(), 2u) << "what left the path is neither counted nor deleted";
    }
    messageCache.Reset();
  }
}

// The bound deletes the oldest cache files first by the time in their names,
// then by their counters as numbers (file 9 before file 10), whatever their
// modification times say; it counts and deletes nothing but regular files
// with a cache file's name.
TEST_F(MessageCacheTest, TheBoundGoesByTheNamesAndCountsOnlyCacheFiles) {
  const fs::path cache = m_dir.path() / "data";
  const auto now = fs::file_time_type::clock::now();
  const std::string part(300 * 1024, 'p');
  struct Planted {
    std::string name;
    std::chrono::hours age;
  };
  const Planted planted[] = {
      {"cache_2024-03-05_10-00-00.10.json", std::chrono::hours(2)},
      {"cache_2024-03-05_10-00-00.9.json", std::chrono::hours(1)},
      {"cache_2024-03-05_10-00-01.1.json", std::chrono::hours(3)},
  };
  for (const auto& p : planted) {
    fs::last_write_time(m_dir.Write("data/" + p.name, part), now - p.age);
  }
  // Not the cache's files, however large, and however they are named: a
  // link, a directory, another name, another user's file.
  const auto outside = m_dir.Write("outside", std::string(2 * 1024 * 1024, 'o'));
  const auto foreign = m_dir.Write("data/cache_2024-03-05_08-00-00.1.json", std::string(2 * 1024 * 1024, 'f'));
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::create_symlink(outside, cache / "cache_2024-03-05_09-00-00.1.json");
  fs::create_directory(cache / "cache_2024-03-05_09-00-00.2.json");
  m_dir.Write("data/notes.txt", std::string(900 * 1024, 'n'));

  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1);
  messageCache.AddMessage(part);  // 1.2 MB of cache files: one has to go

  std::vector<std::string> left = CacheFiles(cache);
  std::sort(left.begin(), left.end());
  const auto written = std::find_if(left.begin(), left.end(), [](const std::string& name) {
    const auto parsed = Common::Kafka::ParseCacheFileName(name);
    return parsed && parsed->counter == 11;
  });
  ASSERT_NE(written, left.end()) << "the new file continues after counter 10";
  left.erase(written);
  EXPECT_EQ(left, (std::vector<std::string>{"cache_2024-03-05_08-00-00.1.json", "cache_2024-03-05_09-00-00.1.json",
                                            "cache_2024-03-05_09-00-00.2.json", "cache_2024-03-05_10-00-00.10.json",
                                            "cache_2024-03-05_10-00-01.1.json", "notes.txt"}))
      << "file 9 went, the oldest by its name";
  EXPECT_EQ(fs::file_size(outside), 2u * 1024 * 1024) << "a link is never followed";
}

// A cache file is the agent's alone, whatever the umask and the directory's
// mode: an operator's directory of mode 0755 is used, and the metric data in
// it must not be readable by every local user.
TEST_F(MessageCacheTest, ACacheFileIsReadableByTheAgentAlone) {
  const fs::path cache = m_dir.path() / "data";
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms(0755));
  const mode_t previous = ::umask(022);
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1);
  messageCache.AddMessage("private");
  ::umask(previous);
  const auto names = CacheFiles(cache);
  ASSERT_EQ(names.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat((cache / names[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(MessageCacheTest, CacheFilesAndLogFilesNeverMix) {
  const fs::path logs = m_dir.path() / "logs";
  const fs::path cache = m_dir.path() / "data";
  fs::create_directories(logs);
  auto& log = Common::Logging::Log::Get();
  log.SetLogDirectory(logs.string() + "/");
  log.Initialize({Common::Logging::LoggingSubsystemType::File}, Common::Logging::info);

  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(10);
  log(Common::Logging::info) << "log line one";
  messageCache.AddMessage("[{\"streamData\":\"cached text\"}]");
  log(Common::Logging::warning) << "log line two";
  messageCache.AddMessage("second cached text");
  log.Reset();

  std::string logText;
  for (const auto& entry : fs::directory_iterator(logs)) {
    logText += TestSupport::ReadFile(entry.path());
  }
  EXPECT_NE(logText.find("log line one"), std::string::npos);
  EXPECT_NE(logText.find("log line two"), std::string::npos);
  EXPECT_EQ(logText.find("cached text"), std::string::npos) << logText;

  const auto names = CacheFiles(cache);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(TestSupport::ReadFile(cache / names[0]), "[{\"streamData\":\"cached text\"}]\n");
  EXPECT_EQ(TestSupport::ReadFile(cache / names[1]), "second cached text\n");
}

// The data buffer on a small file system: a write that cannot complete
// throws the system's reason and leaves nothing behind, neither under the
// cache's name nor under the unfinished one; once there is room again the
// next write is whole.
TEST_F(MessageCacheTest, AWriteThatDoesNotFitLeavesNoFileAndTheNextOneIsWhole) {
  TestSupport::SmallTmpfs disk(m_dir.path() / "disk", 1024 * 1024);
  if (!disk.Mounted()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  const fs::path cache = m_dir.path() / "disk" / "data";
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(10);
  messageCache.AddMessage("[\"written before the disk filled\"]");
  ASSERT_EQ(CacheFiles(cache).size(), 1u);

  ASSERT_TRUE(disk.Fill(TestSupport::SmallTmpfs::PAGE));
  const std::string pass(64 * 1024, 'p');  // sixteen pages, one free
  try {
    messageCache.AddMessage(pass);
    ADD_FAILURE() << "a write that does not fit must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No space left on device");
  }
  const auto afterFailure = CacheFiles(cache);
  ASSERT_EQ(afterFailure.size(), 1u) << "nothing of the cut write is left";
  EXPECT_EQ(TestSupport::ReadFile(cache / afterFailure[0]), "[\"written before the disk filled\"]\n");

  disk.Free();
  messageCache.AddMessage(pass);
  const auto names = CacheFiles(cache);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(TestSupport::ReadFile(cache / names[1]), pass + "\n");
}

// Another reader of the directory (the replay, an operator's tool) sees a
// cache file only whole: while large files are written it finds the old
// state or the whole new file, never a part of one.
TEST_F(MessageCacheTest, AReaderListingTheDirectoryNeverSeesAPartOfAFile) {
  const fs::path cache = m_dir.path() / "data";
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1000);
  const std::string text(2 * 1024 * 1024, 'w');

  std::atomic<bool> writing{true};
  std::vector<std::string> cut;
  std::size_t wholeSeen = 0;
  std::thread reader([&] {
    while (writing) {
      std::error_code ec;
      for (fs::directory_iterator it(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!Common::Kafka::ParseCacheFileName(name)) {
          continue;
        }
        const std::string content = TestSupport::ReadFile(it->path());
        if (content.size() == text.size() + 1 && content.back() == '\n') {
          ++wholeSeen;
        } else {
          cut.push_back(name + ": " + std::to_string(content.size()) + " bytes");
        }
      }
    }
  });
  for (int i = 0; i < 20; ++i) {
    messageCache.AddMessage(text);
  }
  writing = false;
  reader.join();
  EXPECT_TRUE(cut.empty()) << cut.size() << " cut files seen, the first " << cut.front();
  EXPECT_GT(wholeSeen, 0u) << "the reader looked while the files were there";
  EXPECT_EQ(CacheFiles(cache).size(), 20u);
}

// The directory removed while the buffer is in use (an operator cleaning up
// during an outage) is made again by the next write, private to the agent,
// with one warning; reading back never makes it.
TEST_F(MessageCacheTest, ADirectoryRemovedWhileInUseIsMadeAgain) {
  const fs::path cache = m_dir.path() / "var" / "data";
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1);
  messageCache.AddMessage("before");
  fs::remove_all(m_dir.path() / "var");

  TestSupport::LogCapture capture(Common::Logging::debug);
  try {
    messageCache.OpenForReplay();
    ADD_FAILURE() << "nothing to read back";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(m_dir.path() / "var")) << "reading back makes nothing";
  messageCache.AddMessage("after");
  messageCache.AddMessage("again");  // there again: nothing more to say
  EXPECT_EQ(
      capture.Texts(Common::Logging::warning),
      std::vector<std::string>{"The data buffer directory " + cache.string() + "/ had gone; it has been made again."});
  for (const auto& made : {cache, cache.parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0) << made;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
  }
  const auto names = CacheFiles(cache);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(TestSupport::ReadFile(cache / names[0]), "after\n");
}

// What takes the place of the directory is checked at every write and every
// read-back. Another directory that no other user can change is used from
// then on, cache files already in it included; anything another user could
// redirect or change is refused by both, naming the path and what is there,
// and nothing is written anywhere.
TEST_F(MessageCacheTest, WhatTakesThePlaceOfTheDirectoryIsCheckedAtEveryUse) {
  struct Case {
    const char* why;
    std::function<void(const fs::path& cache, const fs::path& elsewhere)> plant;
    // What the refusal says, the cache's parent given; empty: used.
    std::function<std::string(const fs::path& parent)> refusal;
  };
  const auto says = [](std::string why) { return [why](const fs::path&) { return why; }; };
  const Case cases[] = {
      {"a link of root to a private directory holding a cache file",
       [](const fs::path& cache, const fs::path& elsewhere) {
         fs::permissions(elsewhere, fs::perms(0700));
         std::ofstream(elsewhere / "cache_2020-01-01_00-00-00.41.json") << "null\n";
         fs::create_directory_symlink(elsewhere, cache);
       },
       {}},
      {"a link of root to a link of another user",
       [](const fs::path& cache, const fs::path& elsewhere) {
         const fs::path hop = elsewhere.parent_path() / "hop";
         fs::create_directory_symlink(elsewhere, hop);
         ASSERT_EQ(::lchown(hop.c_str(), 65534, 65534), 0);
         fs::create_directory_symlink(hop, cache);
       },
       says("a symbolic link of another user is in its place")},
      {"a link that leads nowhere",
       [](const fs::path& cache, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere / "missing", cache);
       },
       says("a symbolic link that leads to no directory is in its place")},
      {"a file", [](const fs::path& cache, const fs::path&) { std::ofstream(cache) << "x"; },
       says("something that is not a directory is in its place")},
      {"a link of another user in place of its parent, to where nothing is: nothing is made there",
       [](const fs::path& cache, const fs::path& elsewhere) {
         fs::remove_all(cache.parent_path());
         fs::create_directory_symlink(elsewhere / "nowhere", cache.parent_path());
         ASSERT_EQ(::lchown(cache.parent_path().c_str(), 65534, 65534), 0);
       },
       [](const fs::path& parent) {
         return "a symbolic link of another user is on its path (" + parent.string() + ")";
       }},
      {"a link of root whose target lies behind a link of another user",
       [](const fs::path& cache, const fs::path& elsewhere) {
         const fs::path real = elsewhere / "real";
         fs::create_directories(real / "data");
         fs::permissions(real / "data", fs::perms(0700));
         const fs::path hop = cache.parent_path().parent_path() / "hop";
         fs::create_directory_symlink(real, hop);
         ASSERT_EQ(::lchown(hop.c_str(), 65534, 65534), 0);
         fs::create_directory_symlink(hop / "data", cache);
       },
       [](const fs::path& parent) {
         return "a symbolic link of another user is on its path (" + (parent.parent_path() / "hop").string() + ")";
       }},
      {"links of root that lead round",
       [](const fs::path& cache, const fs::path&) {
         const fs::path other = cache.parent_path() / "other";
         fs::create_directory_symlink(other, cache);
         fs::create_directory_symlink(cache, other);
       },
       says("a symbolic link that leads to no directory is in its place")},
  };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.why);
    const fs::path base = m_dir.path() / ("row" + std::to_string(row));
    const fs::path cache = base / "parent" / "data";
    const fs::path elsewhere = base / "elsewhere";
    fs::create_directories(elsewhere);
    MessageCache& messageCache = MessageCache::Get();
    messageCache.Initialize(cache.string() + "/");
    messageCache.SetDiskSpaceSize(1);
    fs::remove_all(cache);
    c.plant(cache, elsewhere);
    TestSupport::LogCapture capture(Common::Logging::debug);

    if (!c.refusal) {
      messageCache.AddMessage("kept");
      const auto names = CacheFiles(elsewhere);
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(Counter(names[1]), 42u) << "the counter goes on after the files found there";
      EXPECT_EQ(capture.Texts(Common::Logging::warning),
                std::vector<std::string>{"The data buffer directory " + cache.string() +
                                         "/ has been replaced; the directory now at its path is used."});
      const Common::CacheDirectory replay = messageCache.OpenForReplay();
      EXPECT_EQ(replay.Path(), cache.string() + "/");
      auto listed = replay.Names();
      std::sort(listed.begin(), listed.end());
      auto expected = names;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(listed, expected) << "read back like any other";
      continue;
    }
    const std::vector<std::string> planted = Tree(elsewhere);
    const std::string refusal =
        "The data buffer directory " + cache.string() + "/ is not used: " + c.refusal(cache.parent_path());
    for (const auto& use : {std::function<void()>([&] { messageCache.AddMessage("lost"); }),
                            std::function<void()>([&] { messageCache.OpenForReplay(); })}) {
      try {
        use();
        ADD_FAILURE() << "must be refused";
      } catch (const Common::DirectoryRefused& e) {
        EXPECT_EQ(e.what(), refusal);
      }
    }
    EXPECT_EQ(Tree(elsewhere), planted) << "nothing is written or made there";
    EXPECT_TRUE(capture.Texts(Common::Logging::warning).empty());
  }
}

// A relative path is followed from the working directory as the kernel
// follows it, ".." included: another user's link where it leads is refused.
TEST_F(MessageCacheTest, ARelativePathIsCheckedWhereItLeads) {
  const fs::path work = m_dir.path() / "work";
  const fs::path elsewhere = m_dir.path() / "elsewhere";
  const fs::path link = m_dir.path() / "x";
  fs::create_directories(work / "x");  // where a walk that drops ".." would look
  fs::permissions(work / "x", fs::perms(0700));
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms(0700));
  fs::create_directory_symlink(elsewhere, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  struct BackHome {
    fs::path home = fs::current_path();
    ~BackHome() { fs::current_path(home); }
  } backHome;
  fs::current_path(work);

  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize("../x/");
  EXPECT_NO_THROW(messageCache.SetDiskSpaceSize(1));
  try {
    messageCache.AddMessage("lost");
    ADD_FAILURE() << "must be refused";
  } catch (const Common::DirectoryRefused& e) {
    EXPECT_STREQ(e.what(),
                 "The data buffer directory ../x/ is not used: a symbolic link of another user is in its place");
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_empty(work / "x"));
}

// A missing directory is made where its path leads: behind a link of root
// in place of a parent (a volume moved elsewhere, linked back), inside the
// link's target, private to the agent.
TEST_F(MessageCacheTest, AMissingDirectoryIsMadeWhereThePathLeads) {
  const fs::path volume = m_dir.path() / "volume";
  fs::create_directories(volume);
  fs::create_directory_symlink(volume, m_dir.path() / "lib");
  const fs::path cache = m_dir.path() / "lib" / "darnu" / "data";
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1);
  messageCache.AddMessage("kept");
  for (const auto& made : {volume / "darnu", volume / "darnu" / "data"}) {
    struct stat info {};
    ASSERT_EQ(::lstat(made.c_str(), &info), 0) << made;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
    EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
  }
  const auto names = CacheFiles(volume / "darnu" / "data");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(TestSupport::ReadFile(volume / "darnu" / "data" / names[0]), "kept\n");
}

// Each directory that comes in place of the one in use is said once an
// hour: another one, or the first one back, is said when it comes; the same
// ones coming and going again within the hour are not.
TEST_F(MessageCacheTest, EachDirectoryInPlaceOfTheOneInUseIsSaidOnceAnHour) {
  TestSupport::ClockOverride clock(boost::posix_time::time_from_string("2024-03-05 10:00:00"));
  const fs::path cache = m_dir.path() / "data";
  const fs::path first = m_dir.path() / "first";
  const fs::path second = m_dir.path() / "second";
  fs::create_directories(second);
  fs::permissions(second, fs::perms(0700));
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1);  // makes the first directory
  // Puts one of the two at the path, the other aside.
  const auto put = [&](const fs::path& in, const fs::path& out) {
    fs::rename(cache, out);
    fs::rename(in, cache);
  };
  TestSupport::LogCapture capture(Common::Logging::warning);
  const auto says = [&] {
    return capture.Count(Common::Logging::warning, "The data buffer directory " + cache.string() +
                                                       "/ has been replaced; the directory now at its path is used.");
  };
  struct Step {
    const char* what;
    bool second;  // at the path
    bool nextHour;
    std::size_t said;
  };
  const Step steps[] = {
      {"the second comes", true, false, 1},         {"the first is back", false, false, 2},
      {"the second again", true, false, 2},         {"the first again", false, false, 2},
      {"the second, an hour later", true, true, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.second) {
      put(second, first);
    } else {
      put(first, second);
    }
    if (step.nextHour) {
      clock.Advance(boost::posix_time::hours(1));
    }
    messageCache.AddMessage(step.what);
    EXPECT_EQ(says(), step.said);
  }
}

// A file the bound cannot delete (a file mounted over it: the kernel refuses
// to remove a mount point) is said once an hour; the bound goes on with the
// other files.
TEST_F(MessageCacheTest, AFileTheBoundCannotDeleteIsSaidOnceAnHour) {
  if (!TestSupport::EnterPrivateMountNamespace()) {
    GTEST_SKIP() << "no mount namespace available";
  }
  TestSupport::ClockOverride clock(boost::posix_time::time_from_string("2024-03-05 10:00:00"));
  const fs::path cache = m_dir.path() / "data";
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1);
  const std::string first(400 * 1024, 'a');
  messageCache.AddMessage(first);
  const fs::path stuck = cache / CacheFiles(cache).at(0);
  const auto over = m_dir.Write("over", first + "\n");
  ASSERT_EQ(::mount(over.c_str(), stuck.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{stuck};

  TestSupport::LogCapture capture(Common::Logging::warning);
  for (const char letter : {'b', 'c', 'd'}) {
    messageCache.AddMessage(std::string(400 * 1024, letter));
  }
  const auto names = CacheFiles(cache);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(cache / names[0], stuck);
  EXPECT_EQ(TestSupport::ReadFile(cache / names[1]), std::string(400 * 1024, 'd') + "\n") << "the others went";
  EXPECT_EQ(capture.Texts(Common::Logging::warning),
            std::vector<std::string>{"The cache file " + stuck.string() +
                                     " could not be removed to keep the data buffer within its size. Reason: Device or "
                                     "resource busy"});
}

// A path the agent may not follow (a directory on it that it may not
// search) is the system's failure, not a refusal of the rule: replay says it
// as it says a directory that cannot be listed. So is a directory reached
// that the agent may not open, though it is told apart from the path: the
// data buffer option keeps the current directory there rather than fail the
// connection.
TEST_F(MessageCacheTest, APathThatCannotBeFollowedIsNoRefusal) {
  fs::permissions(m_dir.path(), fs::perms(0711));
  const fs::path hidden = m_dir.path() / "private";
  fs::create_directories(hidden / "data");
  fs::permissions(hidden, fs::perms(0700));
  struct Case {
    const char* why;
    fs::path path;
    bool atTheDirectory;
  };
  const Case cases[] = {
      {"a directory above that may not be searched", hidden / "data", false},
      {"the directory itself may not be read", hidden, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int status = TestSupport::RunAsNobody([&] {
      MessageCache& messageCache = MessageCache::Get();
      messageCache.Initialize(c.path.string() + "/");
      try {
        messageCache.OpenForReplay();
      } catch (const Common::DirectoryRefused& e) {
        std::cerr << "refused: " << e.what() << std::endl;
        return 2;
      } catch (const Common::DirectoryNotOpened& e) {
        return e.code().value() == EACCES && c.atTheDirectory ? 0 : 5;
      } catch (const std::system_error& e) {
        return e.code().value() == EACCES && !c.atTheDirectory ? 0 : 3;
      }
      return 4;
    });
    EXPECT_EQ(status, 0) << "see the child's output above";
  }
}

// The directory is flushed once per write, after the rename: at that moment
// the file is whole under its name and nothing is left under the unfinished
// one. A failed flush is the write's failure, though the file stays.
std::vector<std::vector<std::string>> g_seenAtFlush;
int g_flushResult = 0;
int RecordingFlush(int directoryFd) {
  std::vector<std::string> names;
  // A description of its own: a duplicate would share the read position.
  const int copy = ::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DIR* directory = ::fdopendir(copy)) {
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] != '.' || std::string(entry->d_name).size() > 2) {
        names.push_back(entry->d_name);
      }
    }
    ::closedir(directory);
  }
  std::sort(names.begin(), names.end());
  g_seenAtFlush.push_back(names);
  if (g_flushResult != 0) {
    errno = g_flushResult;
    return -1;
  }
  return ::fsync(directoryFd);
}

TEST_F(MessageCacheTest, TheDirectoryIsFlushedAfterTheRename) {
  const fs::path cache = m_dir.path() / "data";
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1);
  Common::Utils::SetDirectoryFlush(&RecordingFlush);
  struct Reset {
    ~Reset() { Common::Utils::SetDirectoryFlush(nullptr); }
  } reset;

  messageCache.AddMessage("first");
  ASSERT_EQ(g_seenAtFlush.size(), 1u) << "once per write";
  EXPECT_EQ(g_seenAtFlush[0], CacheFiles(cache)) << "the file under its name, nothing unfinished";
  EXPECT_EQ(TestSupport::ReadFile(cache / CacheFiles(cache)[0]), "first\n");

  g_flushResult = EIO;
  try {
    messageCache.AddMessage("second");
    ADD_FAILURE() << "a failed flush of the directory must fail the write";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Input/output error");
  }
  ASSERT_EQ(g_seenAtFlush.size(), 2u);
  EXPECT_EQ(g_seenAtFlush[1], CacheFiles(cache));
  EXPECT_EQ(CacheFiles(cache).size(), 2u) << "the whole file stays";
}

// A file system that does not flush directories says so with EINVAL or
// ENOTSUP: the write is whole and succeeds, and its file counts against the
// bound like any other.
TEST_F(MessageCacheTest, ADirectoryFlushTheFileSystemDoesNotSupportIsNoFailure) {
  Common::Utils::SetDirectoryFlush(&RecordingFlush);
  struct Reset {
    ~Reset() {
      Common::Utils::SetDirectoryFlush(nullptr);
      g_flushResult = 0;
      g_seenAtFlush.clear();
    }
  } reset;
  for (const int unsupported : {EINVAL, ENOTSUP}) {
    SCOPED_TRACE(unsupported);
    const fs::path cache = m_dir.path() / ("data" + std::to_string(unsupported));
    MessageCache& messageCache = MessageCache::Get();
    messageCache.Initialize(cache.string() + "/");
    messageCache.SetDiskSpaceSize(1);
    g_flushResult = unsupported;
    g_seenAtFlush.clear();
    for (const char letter : {'a', 'b', 'c'}) {
      EXPECT_NO_THROW(messageCache.AddMessage(std::string(400 * 1024, letter)));
    }
    EXPECT_EQ(g_seenAtFlush.size(), 3u) << "the flush was asked for";
    const auto names = CacheFiles(cache);
    ASSERT_EQ(names.size(), 2u) << "counted against the 1 MB bound: the oldest went";
    EXPECT_EQ(TestSupport::ReadFile(cache / names[0]), std::string(400 * 1024, 'b') + "\n");
  }
}

TEST_F(MessageCacheTest, ADirectoryThatCannotBeCreatedLeavesNoSink) {
  const auto blocker = m_dir.Write("file", "a file where the directory should be");
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize((blocker / "data").string() + "/");
  EXPECT_THROW(messageCache.SetDiskSpaceSize(1), std::exception);
  EXPECT_FALSE(messageCache.IsEnabled());
  EXPECT_NO_THROW(messageCache.AddMessage("lost"));
}

}  // namespace
