/*
 * Checks the property files the agent reads and writes: the mode and cleanup of WritePropertyFile,
 * and the line formats that GuidConfig, ZookeeperConfigFile and KafkaConfigFile accept. Each test
 * builds its files in a fresh TempDir, calls a reader or writer, and compares values, ErrorOf
 * exception texts, file modes and directory listings. Most rows also check that reading an
 * existing file leaves its text unchanged. One test forks a child with lowered privileges to see
 * the read failure on a file it cannot open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Config/GuidConfig.h"
#include "common/Config/KafkaConfigFile.h"
#include "common/Config/PropertyFile.h"
#include "common/Config/ZookeeperConfigFile.h"
#include "support/ErrorOf.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace Common::Config;
using TestSupport::ErrorOf;
using TestSupport::ReadFile;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// Returns 0 when stat fails, so a missing file fails any mode comparison instead of throwing. The
// 07777 mask keeps permission and setuid, setgid and sticky bits.
mode_t ModeOf(const fs::path& file) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    return 0;
  }
  return status.st_mode & 07777;
}

// Sorted because directory_iterator gives no order; throws if the directory is missing.
std::vector<std::string> Names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The file starts with other content and mode 0644, so both the replacement of the text and the
// change to 0600 are visible. The mode must come out as 0600 under every mask from 0 to 0777.
TEST(PropertyFile, WrittenWithMode0600WhateverTheUmask) {
  struct Case {
    mode_t umask;
    const char* why;
  };
  const std::vector<Case> cases = {
      {022, "the usual mask would leave it readable by all"},
      {0, "no mask would leave it writable by all"},
      {0277, "a mask that takes the owner's write bit"},
      {0777, "a mask that takes every bit"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path file = temp.Write("settings.properties", "old=1\n");
    fs::permissions(file, fs::perms(0644));
    // umask returns the old mask, which is put back right after the write so later rows and tests
    // run under the original mask.
    const mode_t previous = ::umask(c.umask);
    // The third argument is put before the system error text when writing fails, as the next test
    // shows.
    WritePropertyFile(file.string(), {"a=1", "b=2"}, "prefix: ");
    ::umask(previous);
    EXPECT_EQ(ModeOf(file), 0600u) << c.why;
    EXPECT_EQ(ReadFile(file), "a=1\nb=2\n") << c.why;
    // Any temporary name used while writing must be gone; only the target name may remain.
    EXPECT_EQ(Names(temp.path()), std::vector<std::string>{"settings.properties"}) << "no temporary file is left";
  }
}

// A non-empty directory at the target name makes the write fail with the prefix plus the system
// error text. The directory must survive and nothing else may be left in temp.
TEST(PropertyFile, FailedWriteLeavesNothingBehind) {
  TempDir temp;
  fs::create_directories(temp.path() / "settings.properties" / "inner");
  EXPECT_EQ(ErrorOf([&] { WritePropertyFile((temp.path() / "settings.properties").string(), {"a=1"}, "prefix: "); }),
            "prefix: Is a directory");
  EXPECT_TRUE(fs::is_directory(temp.path() / "settings.properties" / "inner"));
  EXPECT_EQ(Names(temp.path()), std::vector<std::string>{"settings.properties"}) << "the temporary file is removed";

  // A missing parent directory fails with the same prefix.
  EXPECT_EQ(
      ErrorOf([&] { WritePropertyFile((temp.path() / "missing" / "x.properties").string(), {"a=1"}, "prefix: "); }),
      "prefix: No such file or directory");
}

TEST(PropertyFile, ExistingFileThatCannotBeReadIsAnErrorNeverReplaced) {
  // A directory in a property file's place: it exists, but reading it fails.
  struct Case {
    std::string name;
    // Receives the TempDir path. GuidConfig takes the directory, while the ZooKeeper and Kafka
    // readers take the full file path.
    std::function<void(const std::string& directory)> read;
  };
  const std::vector<Case> cases = {
      {"guid.properties", [](const std::string& d) { GuidConfig(d, "").SetGuid(); }},
      {"zookeeper.properties",
       [](const std::string& d) { ZookeeperConfigFile(d + "/zookeeper.properties").ReadFile(); }},
      {"kafka.properties", [](const std::string& d) { KafkaConfigFile(d + "/kafka.properties").ReadFile(); }},
  };
  for (const auto& c : cases) {
    TempDir temp;
    fs::create_directories(temp.path() / c.name);
    EXPECT_EQ(ErrorOf([&] { c.read(temp.str()); }),
              "Unable to read settings from " + (temp.path() / c.name).string() + ". Error: Is a directory")
        << c.name;
    EXPECT_TRUE(fs::is_directory(temp.path() / c.name)) << c.name;
  }
}

// The file is 0600 and the directory 0755, so another user can enter the directory but not read
// the file. The child can only switch users if the test runs privileged; otherwise it exits with 3
// and the test fails.
TEST(PropertyFile, GuidFileWithoutReadPermissionKeepsTheHostGuid) {
  TempDir temp;
  const fs::path file = temp.Write("guid.properties", "GUID=7d444840-9dc0-11d1-b245-5ffdce74fad2\n");
  fs::permissions(file, fs::perms(0600));
  fs::permissions(temp.path(), fs::perms(0755));

  // An unprivileged child cannot read the root-owned file; it must fail, not
  // give the host a new GUID.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is dropped first, because after setuid an unprivileged process can no longer
    // change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    // The result travels back through the exit status: 0 for the expected read error, 1 for
    // anything else. _exit skips atexit handlers and the flushing of stdio buffers copied from the
    // parent.
    const std::string error = ErrorOf([&] { GuidConfig(temp.str(), "").SetGuid(); });
    ::_exit(error == "Unable to read settings from " + file.string() + ". Error: Permission denied" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent confirms the file still holds the original GUID and no new one replaced it.
  EXPECT_EQ(ReadFile(file), "GUID=7d444840-9dc0-11d1-b245-5ffdce74fad2\n");
}

// Each row is the whole guid.properties text. Lines split at runs of equals signs and must give
// exactly a key and a value. The key compares without case and the value is trimmed. A line ends
// at LF or at a lone CR, and the last GUID line decides, even a blank one.
TEST(GuidConfig, FileFormat) {
  struct Case {
    std::string text;
    std::string guid;  // empty: "The guid information is missing."
    const char* why;
  };
  const std::vector<Case> cases = {
      {"Guid=abc\n", "abc", "key in any letter case"},
      {"GUID==abc\n", "abc", "a doubled equals sign is one separator"},
      {"=GUID=abc=\n", "abc", "leading and trailing equals signs are dropped"},
      {"GUID= \tabc \r\n", "abc", "value trimmed, CR LF line end"},
      {"GUID=one\rGUID=two", "two", "a lone CR ends a line; the last GUID line wins"},
      {"GUID=abc\nGUID= \n", "", "the last line wins even when it is only white space"},
      {"guid = abc\n", "", "blanks around the equals sign make another key"},
      {"GUID=a=b\n", "", "three pieces: the line is ignored"},
      {"GUID=\n", "", "key with nothing after it"},
      {"# GUID=abc\nOTHER=abc\n", "", "no comment syntax: only other keys"},
      {"", "", "empty file"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path file = temp.Write("guid.properties", c.text);
    GuidConfig config(temp.str(), "");
    config.SetGuid();
    // An empty expected GUID means GetGuid must throw rather than return empty text.
    if (c.guid.empty()) {
      EXPECT_EQ(ErrorOf([&] { config.GetGuid(); }), "The guid information is missing.") << c.why;
    } else {
      EXPECT_EQ(config.GetGuid(), c.guid) << c.why;
    }
    EXPECT_EQ(ReadFile(file), c.text) << "an existing file is never rewritten: " << c.why;
  }
}

// A named file is used instead of guid.properties. In a missing directory SetGuid throws, and the
// GUID it generated must not be served afterwards.
TEST(GuidConfig, NamedFileAndFailedCreation) {
  TempDir temp;
  GuidConfig named(temp.str(), "other.properties");
  named.SetGuid();
  EXPECT_EQ(ReadFile(temp.path() / "other.properties"), "GUID=" + named.GetGuid() + "\n");
  EXPECT_FALSE(fs::exists(temp.path() / "guid.properties"));

  GuidConfig missing((temp.path() / "missing").string(), "");
  EXPECT_EQ(ErrorOf([&] { missing.SetGuid(); }), "Unable to write guid to guid file. Error: No such file or directory");
  EXPECT_EQ(ErrorOf([&] { missing.GetGuid(); }), "The guid information is missing.")
      << "a GUID that could not be saved is not used";
}

// With a preset type and GUID in the environment, SetGuid logs both variables at debug level, the
// type first and then the GUID.
TEST(GuidConfig, EnvironmentLinesAreLogged) {
  ScopedEnv type("XKT_GUID_TYPE", "preset");
  ScopedEnv guid("XKT_GUID", "540ba512-ba2e-5213-b381-56c767787d41");
  TestSupport::LogCapture capture(Common::Logging::debug);
  TempDir temp;
  GuidConfig config(temp.str(), "");
  config.SetGuid();
  EXPECT_EQ(capture.Texts(Common::Logging::debug),
            (std::vector<std::string>{"Environment variable 'XKT_GUID_TYPE' value: preset",
                                      "Environment variable 'XKT_GUID' value: 540ba512-ba2e-5213-b381-56c767787d41"}));
}

// Keys match without case, and a line counts only when it splits into exactly two pieces at one
// equals sign. A CR stays in the value, and the last line for a key wins. The path /darnu_master
// reads as /darnu_master_v2, while other paths are kept; with no path line the default applies.
TEST(ZookeeperConfigFile, FileFormat) {
  struct Case {
    std::string text;
    std::string connection;  // empty: "The zookeeper connection information is missing."
    std::string path;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"ZooKeeperConnectionString=zk:2181\n", "zk:2181", "/darnu_master_v2", "no path line: the current root"},
      {"zookeeperconnectionstring=zk:2181\nZNODEPATH=/darnu_master\n", "zk:2181", "/darnu_master_v2",
       "keys in any letter case; the old root is replaced"},
      {"ZooKeeperConnectionString=zk:2181\nZNodePath=/other\n", "zk:2181", "/other", "other roots are kept"},
      {"ZNodePath=/other\n", "", "/other", "path only: the connection is missing"},
      {"ZooKeeperConnectionString = zk:2181\n", "", "/darnu_master_v2", "blanks around = make another key"},
      {"ZooKeeperConnectionString=zk:2181?a=b\n", "", "/darnu_master_v2", "a value holding = is ignored"},
      {"ZooKeeperConnectionString=zk:2181\r\nZNodePath=/x\r\n", "zk:2181\r", "/x\r", "CR stays in the value"},
      {"ZooKeeperConnectionString=a:1\nZooKeeperConnectionString=b:2\n", "b:2", "/darnu_master_v2", "last wins"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path file = temp.Write("zookeeper.properties", c.text);
    ZookeeperConfigFile config(file.string());
    config.ReadFile();
    if (c.connection.empty()) {
      EXPECT_EQ(ErrorOf([&] { config.GetZookeeperConnection(); }), "The zookeeper connection information is missing.")
          << c.why;
    } else {
      EXPECT_EQ(config.GetZookeeperConnection(), c.connection) << c.why;
    }
    EXPECT_EQ(config.GetZookeeperPath(), c.path) << c.why;
    EXPECT_EQ(ReadFile(file), c.text) << "an existing file is never rewritten: " << c.why;
  }
}

// With no file and both environment variables set to empty text, ReadFile succeeds, but both
// getters throw their missing-information errors.
TEST(ZookeeperConfigFile, EmptyOverridesAndFailedCreation) {
  TempDir temp;
  {
    ScopedEnv connect("XKT_ZOOKEEPER_CONNECT", "");
    ScopedEnv path("XKT_ZNODE_PATH", "");
    ZookeeperConfigFile config((temp.path() / "zookeeper.properties").string());
    config.ReadFile();
    EXPECT_EQ(ErrorOf([&] { config.GetZookeeperConnection(); }), "The zookeeper connection information is missing.");
    EXPECT_EQ(ErrorOf([&] { config.GetZookeeperPath(); }), "The zookeeper node path information is missing.");
  }
  // When the file is missing, ReadFile writes one, so a missing parent directory shows up as a
  // write error.
  ZookeeperConfigFile missing((temp.path() / "missing" / "zookeeper.properties").string());
  EXPECT_EQ(ErrorOf([&] { missing.ReadFile(); }),
            "Unable to write settings to the zookeeper file. Error: No such file or directory");
}

// The Kafka reader never creates its file and keeps valid lines in file order, repeated keys
// included. It appends log.connection.close=false only when no line has exactly that key.
TEST(KafkaConfigFile, FileFormat) {
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    Options options;
    const char* why;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {{"log.connection.close", "false"}}, "no file: the default only"},
      {"log.connection.close=true\nacks=all\n",
       {{"log.connection.close", "true"}, {"acks", "all"}},
       "the file's setting replaces the default"},
      {"LOG.CONNECTION.CLOSE=true\n",
       {{"LOG.CONNECTION.CLOSE", "true"}, {"log.connection.close", "false"}},
       "the key is case-sensitive, so the default is added"},
      {"\nno separator\na=b=c\n=only\nacks=1\n",
       {{"acks", "1"}, {"log.connection.close", "false"}},
       "empty, separator-less, three-piece and key-less lines give nothing"},
      {"darnu_data_buffer=/var/lib/x\nacks=1\nacks=all\n",
       {{"darnu_data_buffer", "/var/lib/x"}, {"acks", "1"}, {"acks", "all"}, {"log.connection.close", "false"}},
       "the data buffer key passes; a repeated key stays twice, in order"},
      {"acks=all\r\n", {{"acks", "all\r"}, {"log.connection.close", "false"}}, "CR stays in the value"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path file = temp.path() / "kafka.properties";
    // nullopt leaves the file absent, so the default-only path runs.
    if (c.text) {
      temp.Write("kafka.properties", *c.text);
    }
    KafkaConfigFile config(file.string());
    config.ReadFile();
    EXPECT_EQ(config.GetKafkaOptions(), c.options) << c.why;
    EXPECT_EQ(fs::exists(file), c.text.has_value()) << "never created: " << c.why;
  }
}
