// Start-up as the driver does it: legacy conversion, then the GUID, ZooKeeper
// and Kafka property files, over a table of configuration directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Config/Conversion.h"
#include "common/Config/GuidConfig.h"
#include "common/Config/KafkaConfigFile.h"
#include "common/Config/ZookeeperConfigFile.h"
#include "common/utils/GuidGenerator.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace Common::Config;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// Marker in Case::guid meaning any valid version 4 GUID is accepted instead of a fixed text.
const char* const RANDOM_GUID = "<a new random GUID>";
// Placeholder replaced by the GUID that start-up returned before a file text is compared.
const char* const GUID_MARK = "<guid>";
// The whole text of a newly created zookeeper.properties, even when XKT_ZOOKEEPER_CONNECT is set.
const char* const DEFAULT_CONNECTION_LINE = "ZooKeeperConnectionString=localhost:2181\n";
// The Kafka options expected when no kafka.properties exists.
const Options DEFAULT_KAFKA = {{"log.connection.close", "false"}};

// Each row sets or clears every one of these names, so variables from the test's own environment
// cannot leak into a row.
const std::vector<std::string> ENV_NAMES = {"XKT_GUID",     "XKT_GUID_TYPE",         "XKT_HOST_GUID_NAMESPACE",
                                            "XKT_HOSTNAME", "XKT_ZOOKEEPER_CONNECT", "XKT_ZNODE_PATH"};

// error is empty on success; after an exception, the other fields keep only what was filled before
// it.
struct Outcome {
  std::string guid, connection, path, error;
  Options kafka;
};

Outcome StartUp(const std::string& directory, const std::string& oldLogDirectory) {
  Outcome outcome;
  try {
    // The second argument is the current log directory, empty here.
    Conversion(directory, "", oldLogDirectory);
    GuidConfig guid(directory, "");
    ZookeeperConfigFile zookeeper(directory + "/zookeeper.properties");
    KafkaConfigFile kafka(directory + "/kafka.properties");
    guid.SetGuid();
    zookeeper.ReadFile();
    kafka.ReadFile();
    outcome.guid = guid.GetGuid();
    outcome.connection = zookeeper.GetZookeeperConnection();
    outcome.path = zookeeper.GetZookeeperPath();
    outcome.kafka = kafka.GetKafkaOptions();
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  return outcome;
}

// Replaces every occurrence of mark. The search resumes after the inserted text, so a replacement
// that contains the mark is not scanned again. For example, "GUID=<guid>\n" with GUID g becomes
// "GUID=g\n".
std::string Replace(std::string text, const std::string& mark, const std::string& by) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
    text.replace(at, mark.size(), by);
  }
  return text;
}

// One configuration-directory scenario; fields a row leaves out default to empty expectations.
struct Case {
  const char* why;
  const char* fixture;  // under tests/fixtures/config; nullptr for an empty directory
  std::map<std::string, std::string> env;
  std::string guid;  // RANDOM_GUID: a new version 4 GUID
  std::string connection, path;
  Options kafka;
  // Files the agent writes, with their whole text (GUID_MARK stands for the
  // GUID); every ".properties" file among them must have mode 0600.
  std::map<std::string, std::string> files;
  // Names that must not exist in the directory after each successful start.
  std::vector<std::string> absent;
  std::string error;  // when set, start-up fails with exactly this text
};

}  // namespace

TEST(StartupConfig, ConfigurationDirectoryTable) {
  // The connection expected after migrating the legacy fixture.
  const std::string legacyConnection = "zk1.example.net:2181,zk2.example.net:2181";
  const std::vector<Case> cases = {
      {"empty directory: new random GUID and default ZooKeeper file, no Kafka file",
       nullptr,
       {},
       RANDOM_GUID,
       "localhost:2181",
       "/darnu_master_v2",
       DEFAULT_KAFKA,
       {{"guid.properties", "GUID=<guid>\n"}, {"zookeeper.properties", DEFAULT_CONNECTION_LINE}},
       {"kafka.properties"},
       ""},
      {"legacy collector.conf is migrated, old root node gives no path line, both Kafka options kept",
       "legacy",
       {},
       "0b9f5c1e-6a2d-4f3b-9c8e-2d7a1b4c5e6f",
       legacyConnection,
       "/darnu_master_v2",
       {{"log.connection.close", "false"}, {"acks", "all"}, {"sasl.password", "s3cr3t"}},
       {{"guid.properties", "GUID=0b9f5c1e-6a2d-4f3b-9c8e-2d7a1b4c5e6f\n"},
        {"zookeeper.properties", "ZooKeeperConnectionString=" + legacyConnection + "\n"},
        {"kafka.properties", "log.connection.close=false\nacks=all\nsasl.password=s3cr3t\n"}},
       {"collector.conf"},
       ""},
      {"only collector.conf.rpmsave: migrated with a GUID added to it, custom root kept, no Kafka file",
       "legacy-rpmsave",
       {},
       RANDOM_GUID,
       "zk.example.net:2181",
       "/darnu_custom",
       DEFAULT_KAFKA,
       {{"guid.properties", "GUID=<guid>\n"},
        {"zookeeper.properties", "ZooKeeperConnectionString=zk.example.net:2181\nZNodePath=/darnu_custom\n"},
        {"collector-2.3.conf",
         "{\n   \"Comment\": \"kept\",\n   \"GUID\": \"<guid>\",\n   \"ZNodePath\": "
         "\"/darnu_custom\",\n   \"ZooKeeperConnectionString\": \"zk.example.net:2181\"\n}"}},
       {"collector.conf.rpmsave", "kafka.properties"},
       ""},
      {"guid.properties present: nothing migrated, CR LF line end, mixed-case key, old root replaced",
       "guid-present",
       {},
       "7d444840-9dc0-11d1-b245-5ffdce74fad2",
       "zk9.example.net:2181",
       "/darnu_master_v2",
       {{"acks", "1"}, {"log.connection.close", "false"}},
       {},
       {"collector-2.3.conf"},
       ""},
      {"a GUID text from the file is not validated: the host keeps the GUID it has",
       "guid-not-valid",
       {},
       "not-a-guid",
       "localhost:2181",
       "/darnu_master_v2",
       DEFAULT_KAFKA,
       {},
       {},
       ""},
      {"preset GUID is used unchanged (upper case, no dashes) and no GUID file is written",
       nullptr,
       {{"XKT_GUID_TYPE", "preset"}, {"XKT_GUID", "540BA512BA2E5213B38156C767787D41"}},
       "540BA512BA2E5213B38156C767787D41",
       "localhost:2181",
       "/darnu_master_v2",
       DEFAULT_KAFKA,
       {{"zookeeper.properties", DEFAULT_CONNECTION_LINE}},
       {"guid.properties"},
       ""},
      {"preset GUID that is not valid (variant digit e) stops start-up",
       nullptr,
       {{"XKT_GUID_TYPE", "preset"}, {"XKT_GUID", "540ba512-ba2e-5213-e381-56c767787d41"}},
       "",
       "",
       "",
       {},
       {},
       {"guid.properties"},
       "An invalid GUID was specified using XKT_GUID"},
      {"preset without XKT_GUID stops start-up",
       nullptr,
       {{"XKT_GUID_TYPE", "preset"}},
       "",
       "",
       "",
       {},
       {},
       {"guid.properties"},
       "A GUID override must be provided using XKT_GUID when setting the XKT_GUID_TYPE variable to 'preset'"},
      {"GUID type set to the empty text is unknown",
       nullptr,
       {{"XKT_GUID_TYPE", ""}},
       "",
       "",
       "",
       {},
       {},
       {"guid.properties"},
       "Unknown GUID type '' specified with XKT_GUID_TYPE"},
      {"host GUID from XKT_HOSTNAME; type text is trimmed and case-folded",
       nullptr,
       {{"XKT_GUID_TYPE", " Host\t"}, {"XKT_HOSTNAME", "host1"}},
       "540ba512-ba2e-5213-b381-56c767787d41",
       "localhost:2181",
       "/darnu_master_v2",
       DEFAULT_KAFKA,
       {{"zookeeper.properties", DEFAULT_CONNECTION_LINE}},
       {"guid.properties"},
       ""},
      {"host GUID in a namespace of its own",
       nullptr,
       {{"XKT_GUID_TYPE", "host"}, {"XKT_HOSTNAME", "host1"}, {"XKT_HOST_GUID_NAMESPACE", "abc"}},
       "9f896ae0-793c-53f7-9744-19e3ab7644d4",
       "localhost:2181",
       "/darnu_master_v2",
       DEFAULT_KAFKA,
       {},
       {"guid.properties"},
       ""},
      {"XKT_ZOOKEEPER_CONNECT is used, but the new file keeps the default connection",
       nullptr,
       {{"XKT_ZOOKEEPER_CONNECT", "zk7.example.net:2181"}},
       RANDOM_GUID,
       "zk7.example.net:2181",
       "/darnu_master_v2",
       DEFAULT_KAFKA,
       {{"zookeeper.properties", DEFAULT_CONNECTION_LINE}},
       {},
       ""},
      {"XKT_ZNODE_PATH is used unchanged, even the old root",
       "guid-present",
       {{"XKT_ZNODE_PATH", "/darnu_master"}},
       "7d444840-9dc0-11d1-b245-5ffdce74fad2",
       "zk9.example.net:2181",
       "/darnu_master",
       {{"acks", "1"}, {"log.connection.close", "false"}},
       {},
       {},
       ""},
      {"the environment's ZooKeeper settings are written during migration",
       "legacy",
       {{"XKT_ZOOKEEPER_CONNECT", "zk8.example.net:2181"}, {"XKT_ZNODE_PATH", "/darnu_env"}},
       "0b9f5c1e-6a2d-4f3b-9c8e-2d7a1b4c5e6f",
       "zk8.example.net:2181",
       "/darnu_env",
       {{"log.connection.close", "false"}, {"acks", "all"}, {"sasl.password", "s3cr3t"}},
       {{"zookeeper.properties", "ZooKeeperConnectionString=zk8.example.net:2181\nZNodePath=/darnu_env\n"}},
       {},
       ""},
  };

  // A fixed 022 mask for the whole table, so the 0600 check shows the files set their own mode.
  // The previous mask is put back after the loop.
  const mode_t previousMask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir temp;
    // Fixture rows work on a copy, leaving the fixture tree unchanged. create_directories makes
    // the directory for rows without a fixture and does nothing when the copy already exists.
    const fs::path directory =
        c.fixture ? temp.CopyTree(fs::path(DARNU_FIXTURES_DIR) / "config" / c.fixture, "etc") : temp.path() / "etc";
    fs::create_directories(directory);
    // The ScopedEnv objects live until the end of the row, so its variables hold for both starts
    // and are restored afterwards. Names the row leaves out get nullopt.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& name : ENV_NAMES) {
      const auto it = c.env.find(name);
      env.push_back(
          std::make_unique<ScopedEnv>(name, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second)));
    }

    // A second start must find the same settings: the GUID is kept and the
    // migration is not repeated.
    for (int start = 1; start <= 2; ++start) {
      // Labels failures with the start number, so a difference between the first and second start
      // is visible.
      SCOPED_TRACE("start " + std::to_string(start));
      const Outcome outcome = StartUp(directory.string(), (temp.path() / "oldlogs").string());
      EXPECT_EQ(outcome.error, c.error);
      // Failing rows check only the error text.
      if (!c.error.empty()) {
        continue;
      }
      if (c.guid == RANDOM_GUID) {
        EXPECT_TRUE(Common::Utils::IsValidGUID(outcome.guid)) << outcome.guid;
        // In the dashed 8-4-4-4-12 form, index 14 is the version digit, which is 4 for a random
        // GUID.
        EXPECT_EQ(outcome.guid.substr(14, 1), "4") << outcome.guid;
      } else {
        EXPECT_EQ(outcome.guid, c.guid);
      }
      EXPECT_EQ(outcome.connection, c.connection);
      EXPECT_EQ(outcome.path, c.path);
      EXPECT_EQ(outcome.kafka, c.kafka);
      for (const auto& [name, text] : c.files) {
        const fs::path file = directory / name;
        EXPECT_EQ(TestSupport::ReadFile(file), Replace(text, GUID_MARK, outcome.guid)) << name;
        // Only names ending in .properties are mode-checked; other written files such as
        // collector-2.3.conf are checked for text only.
        if (name.ends_with(".properties")) {
          struct stat status {};
          ASSERT_EQ(::stat(file.c_str(), &status), 0) << name;
          EXPECT_EQ(status.st_mode & 07777, 0600u) << name;
        }
      }
      for (const auto& name : c.absent) {
        EXPECT_FALSE(fs::exists(directory / name)) << name;
      }
      // Any entry whose name begins with a dot is reported as a leftover temporary file.
      for (const auto& entry : fs::directory_iterator(directory)) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary file left: " << entry.path();
      }
    }
  }
  ::umask(previousMask);
}
