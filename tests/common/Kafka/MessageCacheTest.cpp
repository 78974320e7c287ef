// The disk cache: one file per write, the size bound, the directory it
// creates, and its separation from the log files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "common/Kafka/KafkaSendRules.h"
#include "common/Kafka/MessageCache.h"
#include "common/logging/Log.h"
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
  fs::last_write_time(cache / older, now - std::chrono::hours(2));
  fs::last_write_time(cache / newer, now - std::chrono::hours(1));
  fs::permissions(cache, fs::perms(0755));

  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize(cache.string() + "/");
  messageCache.SetDiskSpaceSize(1);
  messageCache.AddMessage(std::string(400 * 1024, 'x'));

  const auto names = CacheFiles(cache);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], newer) << "the earlier run's oldest file made room";
  EXPECT_EQ(Counter(names[1]), 8u) << "the counter continues after the highest one found";
  EXPECT_EQ(names[2], "notes.txt") << "files of other names are not the cache's";
  EXPECT_EQ(fs::status(cache).permissions(), fs::perms(0755)) << "an existing directory keeps its mode";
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

TEST_F(MessageCacheTest, ADirectoryThatCannotBeCreatedLeavesNoSink) {
  const auto blocker = m_dir.Write("file", "a file where the directory should be");
  MessageCache& messageCache = MessageCache::Get();
  messageCache.Initialize((blocker / "data").string() + "/");
  EXPECT_THROW(messageCache.SetDiskSpaceSize(1), std::exception);
  EXPECT_FALSE(messageCache.IsEnabled());
  EXPECT_NO_THROW(messageCache.AddMessage("lost"));
}

}  // namespace
