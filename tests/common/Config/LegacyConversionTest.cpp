/*
 * Checks how the old JSON collector configuration is read and how it is converted once into
 * property files. Each test writes its input into a fresh TempDir and calls JsonConfigFile,
 * Conversion, SaveSettingsToFile or RemoveOldLogFiles. It then compares the returned values,
 * exception texts, the files left on disk and captured log lines. Table tests loop over Case rows
 * and stream each row's why text into every expectation, so a failing row names itself. Conversion
 * tests work on a CopyTree copy of LEGACY_FIXTURE, so the fixture tree is never renamed or
 * written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/Config/Conversion.h"
#include "common/Config/JsonConfigFile.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace Common::Config;
using Common::Logging::debug;
using Common::Logging::info;
using TestSupport::LogCapture;
using TestSupport::ReadFile;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// Built once at static initialisation from the DARNU_FIXTURES_DIR macro. Tests copy this tree
// before converting, because Conversion renames and writes files in the directory it is given.
const std::string LEGACY_FIXTURE = std::string(DARNU_FIXTURES_DIR) + "/config/legacy";

// Any std::exception, not only std::runtime_error: the legacy reader lets the
// JSON library's type errors through, and those texts are checked too.
std::string ErrorOf(const std::function<void()>& action) {
  // Returns the exception text, or an empty string when the action finishes. This lets a test
  // compare failure and success with one EXPECT_EQ against the expected message.
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  // An empty result means no exception was caught.
  return "";
}

// Sorted because directory_iterator gives no order. directory_iterator throws filesystem_error
// when the directory does not exist, so callers pass existing paths.
std::vector<std::string> Names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads one setting into a fresh string. Whatever GetConfigValue throws for a missing key passes
// to the caller, and the Failures test relies on this for ZookeeperConnection.
std::string Value(const JsonConfigFile& file, ConfigKeys key) {
  std::string value;
  file.GetConfigValue(key, value);
  return value;
}

}  // namespace

// Every row holds a GUID, so ReadConfigFile must leave the file untouched while still exposing the
// Kafka options and the root node. The log.connection.close default is added when Kafka or its
// Options member is absent, but not for an empty Options array. The old root /darnu_master reads
// as /darnu_master_v2.
TEST(JsonConfigFile, KafkaOptionsAndRootNode) {
  struct Case {
    std::string text;
    Options options;
    std::string path;
    const char* why;
  };
  // Left without its closing brace, so each row appends its own members and then closes the
  // object.
  const std::string head = R"({"GUID": "g", "ZooKeeperConnectionString": "zk:2181")";
  const std::vector<Case> cases = {
      {head + "}", {{"log.connection.close", "false"}}, "/darnu_master_v2", "no Kafka, no path: both defaults"},
      {head + R"(, "ZNodePath": "/darnu_master", "Kafka": {}})",
       {{"log.connection.close", "false"}},
       "/darnu_master_v2",
       "Kafka without Options; the old root becomes the current one"},
      {head + R"(, "ZNodePath": "", "Kafka": {"Options": []}})",
       {},
       "",
       "an empty Options array adds no default; an empty path stays empty"},
      {head + R"(, "ZNodePath": "/r", "Kafka": {"Options": [{"key": "a", "value": "1"}, {"key": "b"}, 7,)"
              R"( {"value": "2"}, {"key": "c", "value": "3", "x": 0}]}})",
       {{"a", "1"}, {"c", "3"}},
       "/r",
       "elements without key or value, and non-objects, are skipped"},
  };
  // A fresh TempDir per row keeps one row's file from being seen by the next.
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path file = temp.Write("collector.conf", c.text);
    JsonConfigFile legacy;
    legacy.ReadConfigFile(file.string());
    EXPECT_EQ(legacy.GetKafkaOptions(), c.options) << c.why;
    EXPECT_EQ(Value(legacy, ConfigKeys::ZookeeperZNode), c.path) << c.why;
    EXPECT_EQ(Value(legacy, ConfigKeys::GlobalUniqueID), "g") << c.why;
    EXPECT_EQ(ReadFile(file), c.text) << "a file with a GUID is not rewritten: " << c.why;
  }
}

// Each row's text must make reading, or the connection lookup after it, throw exactly the expected
// message, and the file must stay byte for byte as written. JSON library errors keep the library's
// own prefix. A parse error gives only a position and a kind, so the password-like value in the
// last row never reaches the message.
TEST(JsonConfigFile, Failures) {
  struct Case {
    std::string text;
    std::string error;  // "<file>" stands for the file name
    const char* why;
  };
  const std::vector<Case> cases = {
      {R"({"GUID": "g", "Kafka": {"Options": [{"key": "acks", "value": 1}]}})",
       "[json.exception.type_error.302] type must be string, but is number", "an option value that is not a string"},
      {R"({"GUID": "g", "ZooKeeperConnectionString": 5})",
       "[json.exception.type_error.302] type must be string, but is number", "a setting that is not a string"},
      {"[]", "The configuration file <file> does not hold a JSON object.", "an array"},
      {"null", "The configuration file <file> does not hold a JSON object.", "null is not turned into an object"},
      {R"({"GUID": "g"} x)",
       "Unable to parse file: <file>. Error: [json.exception.parse_error.101] parse error at line 1, column 15: "
       "syntax error while parsing value - invalid literal",
       "text after the object"},
      {R"({"GUID": "g", "Kafka": {"Options": [{"key": "sasl.password", "value": "p\ss"}]}})",
       "Unable to parse file: <file>. Error: [json.exception.parse_error.101] parse error at line 1, column 74: "
       "syntax error while parsing value - invalid string: forbidden character after backslash",
       "the malformed token (here a password) is not quoted in the error"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path file = temp.Write("collector.conf", c.text);
    // Reading and the lookup share one lambda, so a row passes whether the error comes from
    // ReadConfigFile or from fetching the connection string.
    const std::string error = ErrorOf([&] {
      JsonConfigFile legacy;
      legacy.ReadConfigFile(file.string());
      Value(legacy, ConfigKeys::ZookeeperConnection);
    });
    std::string expected = c.error;
    if (const auto at = expected.find("<file>"); at != std::string::npos) {
      expected.replace(at, 6, file.string());
    }
    EXPECT_EQ(error, expected) << c.why;
    EXPECT_EQ(ReadFile(file), c.text) << "the file is left as it was: " << c.why;
  }

  // A file that does not exist is reported with the path exactly as it was passed in.
  TempDir temp;
  const std::string missing = (temp.path() / "collector.conf").string();
  EXPECT_EQ(ErrorOf([&] { JsonConfigFile().ReadConfigFile(missing); }), "Unable to open file: " + missing);

  // A valid object without the connection key: reading succeeds, and only the lookup fails, naming
  // the missing key.
  temp.Write("noconnection.conf", R"({"GUID": "g"})");
  JsonConfigFile legacy;
  legacy.ReadConfigFile((temp.path() / "noconnection.conf").string());
  EXPECT_EQ(ErrorOf([&] { Value(legacy, ConfigKeys::ZookeeperConnection); }),
            "The key ZooKeeperConnectionString does not exist in the configuration file.");
}

// A legacy file without a GUID, reached through a symbolic link, gets a GUID written into it. The
// link must stay a link, and the target is rewritten in place with sorted members and three-space
// indentation. Its mode 0640 must survive, no temporary file may be left next to it, and the
// stored ZNodePath must stay as it was. The value read back for the root node comes from
// XKT_ZNODE_PATH.
TEST(JsonConfigFile, GuidIsAddedThroughALinkKeepingTheFileMode) {
  TempDir temp;
  const fs::path real = temp.Write("real/collector.conf", R"({"ZNodePath": "/darnu_master", "B": 1, "A": [1]})");
  // 0640 differs from a default creation mode, so a rewrite that produced a new file with default
  // permissions would fail the mode check below.
  fs::permissions(real, fs::perms(0640));
  fs::create_directories(temp.path() / "etc");
  fs::create_symlink(real, temp.path() / "etc" / "collector.conf");

  // ScopedEnv restores the variable when the test ends. Here the variable only changes the root
  // node returned at the end, not the text written to the file.
  ScopedEnv path("XKT_ZNODE_PATH", "/from_env");
  JsonConfigFile legacy;
  legacy.ReadConfigFile((temp.path() / "etc" / "collector.conf").string());
  // The GUID is generated, so it is read back and spliced into the expected text.
  const std::string guid = Value(legacy, ConfigKeys::GlobalUniqueID);
  EXPECT_EQ(ReadFile(real), "{\n   \"A\": [\n      1\n   ],\n   \"B\": 1,\n   \"GUID\": \"" + guid +
                                "\",\n   \"ZNodePath\": \"/darnu_master\"\n}")
      << "sorted members, 3 blanks, the path as it was before";
  EXPECT_TRUE(fs::is_symlink(temp.path() / "etc" / "collector.conf"));
  struct stat status {};
  ASSERT_EQ(::stat(real.c_str(), &status), 0);
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits of st_mode.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  // A temporary file from the rewrite would sit beside the real target, so that directory is the
  // one listed.
  EXPECT_EQ(Names(temp.path() / "real"), std::vector<std::string>{"collector.conf"});
  EXPECT_EQ(Value(legacy, ConfigKeys::ZookeeperZNode), "/from_env");
}

// Conversion writes several property files, and a directory placed at one of those names makes
// that write fail. After the failure there must be no guid.properties and collector.conf must
// still be in place, so the migration is not treated as done. Once the obstacle is removed, a
// second Conversion must finish the job, leaving the renamed collector-2.3.conf and the three
// property files.
TEST(Conversion, FailedMigrationIsRetriedAtTheNextStart) {
  struct Case {
    std::string blocked;  // a directory stands in this file's place
    const char* why;
  };
  const std::vector<Case> cases = {
      {"zookeeper.properties", "the first file written fails"},
      {"kafka.properties", "a later file fails after zookeeper.properties was written"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path directory = temp.CopyTree(LEGACY_FIXTURE, "etc");
    const std::string oldLogs = (temp.path() / "oldlogs").string();
    // Creates both the blocking directory and an entry inside it, so the directory is not empty.
    fs::create_directories(directory / c.blocked / "inner");

    EXPECT_EQ(ErrorOf([&] { Conversion(directory.string(), "", oldLogs); }),
              "Unable to write settings to " + (directory / c.blocked).string() + ". Error: Is a directory")
        << c.why;
    // An existing guid.properties is what marks the migration as done (see NothingToMigrate), so a
    // failed run must not leave one.
    EXPECT_FALSE(fs::exists(directory / "guid.properties")) << c.why;
    EXPECT_TRUE(fs::exists(directory / "collector.conf")) << c.why;

    // remove_all is needed because the blocking directory still holds inner.
    fs::remove_all(directory / c.blocked);
    Conversion(directory.string(), "", oldLogs);
    EXPECT_EQ(Names(directory), (std::vector<std::string>{"collector-2.3.conf", "guid.properties", "kafka.properties",
                                                          "zookeeper.properties"}))
        << c.why;
    // The GUID comes from the fixture's collector.conf and must be carried over unchanged.
    EXPECT_EQ(ReadFile(directory / "guid.properties"), "GUID=0b9f5c1e-6a2d-4f3b-9c8e-2d7a1b4c5e6f\n") << c.why;
    EXPECT_EQ(ReadFile(directory / "kafka.properties"), "log.connection.close=false\nacks=all\nsasl.password=s3cr3t\n")
        << c.why;
  }
}

// With capture set to debug, the test expects exactly one debug text naming both directories and
// two info texts for the migration and the rename. It then checks that no captured text, at any
// level, contains the fixture's password value.
TEST(Conversion, LogsTheMigrationWithoutSecrets) {
  TempDir temp;
  const fs::path directory = temp.CopyTree(LEGACY_FIXTURE, "etc");
  LogCapture capture(debug);
  Conversion(directory.string(), "/var/log/x", (temp.path() / "oldlogs").string());
  const std::string legacy = (directory / "collector.conf").string();
  EXPECT_EQ(capture.Texts(debug), std::vector<std::string>{"Conversion with config directory: " + directory.string() +
                                                           " and log directory: /var/log/x"});
  EXPECT_EQ(capture.Texts(info),
            (std::vector<std::string>{"Migrating information from " + legacy + " to new property files",
                                      "Renaming " + legacy + " to " + directory.string() + "/collector-2.3.conf"}));
  // The fixture's Kafka options include sasl.password, so any line that echoed option values would
  // contain s3cr3t.
  for (const auto& text : capture.AllTexts()) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  }
}

// An empty directory gains nothing. A directory that already has guid.properties is left alone
// even when a collector.conf sits beside it.
TEST(Conversion, NothingToMigrate) {
  TempDir temp;
  fs::create_directories(temp.path() / "etc");
  Conversion((temp.path() / "etc").string(), "", (temp.path() / "oldlogs").string());
  EXPECT_TRUE(Names(temp.path() / "etc").empty());

  // Without guid.properties this empty object would be a candidate for migration; the empty
  // guid.properties written next stops that.
  temp.Write("etc/collector.conf", "{}");
  temp.Write("etc/guid.properties", "");
  Conversion((temp.path() / "etc").string(), "", (temp.path() / "oldlogs").string());
  EXPECT_EQ(Names(temp.path() / "etc"), (std::vector<std::string>{"collector.conf", "guid.properties"}))
      << "an existing guid.properties, even empty, means the migration was done";
}

// An empty line list must not create the file at all.
TEST(Conversion, SaveSettingsToFileWithoutLinesWritesNothing) {
  TempDir temp;
  SaveSettingsToFile((temp.path() / "kafka.properties").string(), {});
  EXPECT_FALSE(fs::exists(temp.path() / "kafka.properties"));
}

// Per the expectations, RemoveOldLogFiles deletes the entries directly in old whose names end in
// lower-case .log and that are files or links to files. It does this only when old is not the
// current log directory. The table checks which spellings of the log directory count as the same
// directory as old.
TEST(Conversion, OldLogFilesAreRemovedUnlessInUse) {
  struct Case {
    std::string logDirectory;  // "<old>" stands for the old log directory
    bool removed;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"", true, "no log directory given"},
      {"/var/log/darnu/collector/", true, "another log directory"},
      {"<old>", false, "the old directory is in use"},
      {"<old>/", false, "a trailing separator names the same directory"},
      {"<old>//", false, "so do several"},
      {"<old>/../old/.", false, "another spelling of the same directory"},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const fs::path old = temp.path() / "old";
    temp.Write("old/a.log", "x");
    // A name that is only the suffix is still removed.
    temp.Write("old/.log", "x");
    temp.Write("old/collector.log.1", "x");
    // Kept: the suffix match is case-sensitive.
    temp.Write("old/x.LOG", "x");
    // A directory named like a log file must survive, and so must the file inside it.
    temp.Write("old/sub.log/inner.log", "x");
    const fs::path target = temp.Write("elsewhere/target.log", "x");
    // Removing link.log must leave the target outside old in place.
    fs::create_symlink(target, old / "link.log");
    // A link to nothing is expected to be kept.
    fs::create_symlink(temp.path() / "nothing", old / "dangling.log");

    std::string logDirectory = c.logDirectory;
    // 5 is the length of <old>; only the first mark is replaced, which is enough because each row
    // has at most one.
    if (const auto at = logDirectory.find("<old>"); at != std::string::npos) {
      logDirectory.replace(at, 5, old.string());
    }
    RemoveOldLogFiles(old.string(), logDirectory);

    const std::vector<std::string> all = {".log",    "a.log", "collector.log.1", "dangling.log", "link.log",
                                          "sub.log", "x.LOG"};
    const std::vector<std::string> kept = {"collector.log.1", "dangling.log", "sub.log", "x.LOG"};
    // When files are removed, the four kept names remain; otherwise all seven entries must still
    // be there.
    EXPECT_EQ(Names(old), c.removed ? kept : all) << c.why;
    EXPECT_TRUE(fs::exists(old / "sub.log" / "inner.log")) << "not recursive: " << c.why;
    EXPECT_TRUE(fs::exists(target)) << "a link is removed, not what it points to: " << c.why;
  }

  TempDir temp;
  // An old directory that does not exist must return without throwing.
  RemoveOldLogFiles((temp.path() / "missing").string(), "");
  const fs::path file = temp.Write("file", "x");
  RemoveOldLogFiles(file.string(), "") /* not a directory: nothing to do */;
  EXPECT_TRUE(fs::exists(file));
}
