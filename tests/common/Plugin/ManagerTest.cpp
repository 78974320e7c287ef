/*
 * Drives Manager, which reads plug-in definition files from one directory, checks each against the
 * definition schema and keeps one Instance per plug-in name. Most tests call ScanDefinitions by
 * hand and pass NO_RESCAN as the period, so the monitor thread never scans on its own. Others
 * Start the thread with a 10 ms period and poll with Eventually. Results are read from the running
 * names, the instance pointers, the ConfigChanges flag and the captured log lines. A test clears
 * the flag with setConfigChanged(false) before the scan whose effect it checks.
 */
#include "common/Plugin/Manager.h"
#include "support/WaitFor.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PluginTestSupport.h"
#include "common/DriverTools.h"
#include "common/Plugin/Instance.h"
#include "common/Plugin/InstanceMetadata.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::warning;
using Common::Plugin::Manager;
using nlohmann::json;
using PluginTest::WriteFile;
using PluginTest::WriteScript;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Long enough that a test never sees a second scan of the monitor thread
// unless it asks for one.
constexpr std::chrono::milliseconds NO_RESCAN{60000};

// One line of JSON holding just the two members the definition schema requires, ended by a
// newline.
std::string Definition(const std::string& name, const std::string& location) {
  return json{{"name", name}, {"pluginLocation", location}}.dump() + "\n";
}

// A valid definition padded with blanks to exactly `size` bytes.
std::string DefinitionOfSize(const std::string& name, std::size_t size) {
  // Blanks after the JSON value do not disturb parsing, so the file stays valid at any size. size
  // must be at least the definition's own length, or resize cuts the JSON short.
  std::string text = Definition(name, "/opt/darnu/plugins/" + name + ".sh");
  text.resize(size, ' ');
  return text;
}

// Polls until the condition holds; the deadline is for a busy machine, a
// condition that holds at all holds within milliseconds.
template <typename Condition>
bool Eventually(Condition condition) {
  // Returns whether the condition held before the deadline, so callers ASSERT on it and stop
  // rather than go on with stale state.
  return TestSupport::WaitFor(condition, 30s, 5ms);
}

class ManagerTest : public ::testing::Test {
 protected:
  // The default period keeps the thread from rescanning during a test, and the interrupt flag is
  // left null unless a test passes one.
  std::unique_ptr<Manager> MakeManager(std::chrono::milliseconds period = NO_RESCAN,
                                       const std::atomic<bool>* interrupt = nullptr) {
    return std::make_unique<Manager>(m_config.DefinitionSchema(), m_definitions.string(), period, interrupt);
  }
  // Writes a minimal definition into the watched directory and returns its path, which tests later
  // remove or rename.
  fs::path Define(const std::string& file, const std::string& name, const std::string& location) {
    return WriteFile(m_definitions / file, Definition(name, location));
  }

  // Declaration order matters: m_config is built inside m_temp, and m_definitions joins the
  // definition location onto m_config's root.
  TestSupport::TempDir m_temp;
  PluginTest::ConfigDirectory m_config{m_temp};
  fs::path m_definitions = m_config.root() / Common::Plugin::PLUGIN_DEFINITION_LOCATION;
  TestSupport::LogCapture m_log{debug};

  // The directory must exist before a manager is made, because a missing one disables the manager.
  void SetUp() override { fs::create_directories(m_definitions); }
};

// Every kind of entry a definition directory can hold, in one scan.
TEST_F(ManagerTest, ScanOfFixtureDirectoryRegistersOnlyUsableDefinitions) {
  // Besides the fixture's files, the test adds a definition of exactly 1 MiB and one a byte over,
  // a symlink to a missing file, and a file that is not JSON and whose name holds a quote and an
  // ampersand.
  fs::copy(fs::path(DARNU_FIXTURES_DIR) / "plugin" / "definitions", m_definitions, fs::copy_options::recursive);
  WriteFile(m_definitions / "exact.json", DefinitionOfSize("exact", 1048576));
  WriteFile(m_definitions / "over.json", DefinitionOfSize("over", 1048577));
  fs::create_symlink(m_temp.path() / "nowhere.json", m_definitions / "dangling.json");
  const std::string oddName = "odd\"name&.json";
  WriteFile(m_definitions / oddName, "not json");

  auto manager = MakeManager();
  manager->ScanDefinitions();

  // Of all those entries only three become plug-ins, and a scan that adds names raises the change
  // flag.
  EXPECT_THAT(manager->getRunningPluginNames(), ElementsAre("exact", "profile", "valid"));
  EXPECT_TRUE(manager->ConfigChanges());

  // Expected paths are this directory string followed by the file name.
  const std::string dir = m_definitions.string() + "/";
  struct Row {
    const char* reason;
    Common::Logging::SeverityLevels severity;
    std::string text;  // exact line, or its start when `prefixOnly`
    bool prefixOnly = false;
  };
  // Messages name a file by its stem, the name without .json. Rows marked prefixOnly match only
  // the start of a line whose rest holds library detail and the path. A dangling link is listed
  // but fails the size query, and that filesystem error ends with the link's full path in
  // brackets.
  const std::vector<Row> rows = {
      {"a valid definition is found", debug, "Found plugin definition file: valid"},
      {"a name whose only dot leads has an empty stem and is read", debug, "Found plugin definition file: "},
      {"exactly 1 MiB is still read", debug, "Found plugin definition file: exact"},
      {"one byte more is refused", error,
       "Plugin definition file 'over' is greater than 1MB in size and will be ignored"},
      {"an empty file is passed over", debug, "Plugin definition file 'empty' is empty, nothing to do."},
      {"the marker file is passed over in any letter case", debug, "File 'MSCREATE' is not a plugin definition file."},
      {"a dangling link fails the size check", error,
       "Plugin definition file size check failed: filesystem error: cannot get file size: No such file or directory "
       "[" +
           dir + "dangling.json]"},
      {"a schema failure names the file", error, "Plugin definition error: The plugin definition file is not valid\n",
       true},
      {"text that is not JSON", error, "Plugin definition error: [json.exception.parse_error.101]", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const auto texts = m_log.Texts(row.severity);
    // A row is satisfied by any line of its severity that equals the text, or starts with it when
    // prefixOnly is set.
    const bool found = std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
      return row.prefixOnly ? text.rfind(row.text, 0) == 0 : text == row.text;
    });
    EXPECT_TRUE(found) << row.text;
  }

  // The file's path closes every definition error, quoted with "&" escapes.
  const auto errors = m_log.Texts(error);
  // Counts the error lines ending with the suffix. The size test keeps compare from starting
  // before the beginning of a short line.
  const auto endsWith = [&](const std::string& suffix) {
    return std::count_if(errors.begin(), errors.end(), [&](const std::string& text) {
      return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  };
  EXPECT_EQ(endsWith(". Error occurred while processing: \"" + dir + "nolocation.json\""), 1);
  EXPECT_EQ(endsWith(". Error occurred while processing: \"" + dir + "invalid.json\""), 1);
  // Quoting puts an ampersand before every quote and ampersand in the path: odd"name&.json is
  // logged as odd&"name&&.json inside the outer quotes.
  EXPECT_EQ(endsWith(". Error occurred while processing: \"" + dir + "odd&\"name&&.json\""), 1);
  // Five error lines in total, one per refused entry, so no entry is reported twice.
  EXPECT_EQ(errors.size(), 5u) << "over, dangling, nolocation, invalid, odd name";

  // Hidden files and subdirectories are not even looked at.
  for (const auto& text : m_log.AllTexts()) {
    // The hidden file .x, the subdirectory sub and its inner.json appear in no captured line of
    // any severity.
    EXPECT_EQ(text.find("Found plugin definition file: .x"), std::string::npos) << text;
    EXPECT_EQ(text.find("Found plugin definition file: sub"), std::string::npos) << text;
    EXPECT_EQ(text.find("inner.json"), std::string::npos) << text;
  }
  // A single scan of distinct names logs no warning.
  EXPECT_THAT(m_log.Texts(warning), IsEmpty());
}

// The flag starts false and rises only when a scan changes the set of names. Rescanning the same
// file keeps the very same instance pointer, and an unknown name gives nullptr.
TEST_F(ManagerTest, NewDefinitionRaisesTheFlagAndAnUnchangedOneDoesNot) {
  auto manager = MakeManager();
  EXPECT_FALSE(manager->ConfigChanges());
  Define("alpha.json", "alpha", "/opt/alpha.sh");
  manager->ScanDefinitions();
  EXPECT_TRUE(manager->ConfigChanges());
  EXPECT_THAT(manager->getRunningPluginNames(), ElementsAre("alpha"));

  manager->setConfigChanged(false);
  const auto instance = manager->getPluginInstanceByName("alpha");
  manager->ScanDefinitions();
  EXPECT_FALSE(manager->ConfigChanges()) << "same set of names";
  EXPECT_EQ(manager->getPluginInstanceByName("alpha"), instance) << "the instance is kept";
  EXPECT_EQ(manager->getPluginInstanceByName("beta"), nullptr);

  Define("beta.json", "beta", "/opt/beta.sh");
  manager->ScanDefinitions();
  EXPECT_TRUE(manager->ConfigChanges());
  EXPECT_THAT(manager->getRunningPluginNames(), ElementsAre("alpha", "beta"));
}

// The group keeps its instance; the new command must reach that instance.
TEST_F(ManagerTest, ChangedLocationUpdatesTheInstanceWithoutRaisingTheFlag) {
  // Each script prints one user message whose groupName tells which script ran.
  const auto first = WriteScript(m_temp.path() / "first.sh", R"(echo '{"groupName": "First", "metrics": []}')");
  const auto second = WriteScript(m_temp.path() / "second.sh", R"(echo '{"groupName": "Second", "metrics": []}')");
  Define("alpha.json", "alpha", first);
  auto manager = MakeManager();
  manager->ScanDefinitions();
  const auto instance = manager->getPluginInstanceByName("alpha");
  ASSERT_NE(instance, nullptr);
  manager->setConfigChanged(false);

  // Same file and same name with a new location: the existing instance takes the new path in
  // place, so the set of names and the flag are untouched.
  Define("alpha.json", "alpha", second);
  manager->ScanDefinitions();
  EXPECT_FALSE(manager->ConfigChanges());
  EXPECT_EQ(manager->getPluginInstanceByName("alpha"), instance);
  EXPECT_TRUE(m_log.Contains(debug, "Set new plugin description for plugin \"alpha\""));
  EXPECT_EQ(instance->getPluginPath(), second);
  // Running the instance now executes second.sh, and its output becomes the only message.
  ASSERT_TRUE(instance->doDataCollection());
  ASSERT_EQ(instance->getMessages().size(), 1u);
  EXPECT_EQ(instance->getMessages()[0]["groupName"], "Second");
}

// Renaming the file moves the definition over two scans. The first still holds alpha under the old
// path, so it refuses the new file with a warning, then drops alpha because the old file is gone
// and raises the flag. The second scan finds the name free and registers alpha from the new path.
// The expected texts keep the double spaces the manager logs.
TEST_F(ManagerTest, MovedDefinitionIsDroppedThenAddedAgain) {
  const auto oldPath = Define("alpha.json", "alpha", "/opt/alpha.sh");
  auto manager = MakeManager();
  manager->ScanDefinitions();
  manager->setConfigChanged(false);

  const auto newPath = m_definitions / "renamed.json";
  fs::rename(oldPath, newPath);
  manager->ScanDefinitions();
  EXPECT_TRUE(m_log.Contains(warning, "Plugin with name \"alpha\" is already running with  definition file path " +
                                          oldPath.string() +
                                          ". Unable to have new plugin instance with same name but different "
                                          "definition file path " +
                                          newPath.string() + "."));
  EXPECT_TRUE(m_log.Contains(debug, "Stopped supporting  plugin alpha"));
  EXPECT_THAT(manager->getRunningPluginNames(), IsEmpty());
  EXPECT_TRUE(manager->ConfigChanges());

  manager->setConfigChanged(false);
  manager->ScanDefinitions();
  EXPECT_THAT(manager->getRunningPluginNames(), ElementsAre("alpha"));
  EXPECT_EQ(manager->getPluginInstanceByName("alpha")->getDefinitionFilePath(), newPath.string());
  EXPECT_TRUE(manager->ConfigChanges());
}

// Changing the name inside the same file drops alpha and adds gamma in a single scan.
TEST_F(ManagerTest, RenamedPluginIsReplacedInOneScan) {
  Define("alpha.json", "alpha", "/opt/alpha.sh");
  auto manager = MakeManager();
  manager->ScanDefinitions();
  manager->setConfigChanged(false);

  Define("alpha.json", "gamma", "/opt/alpha.sh");
  manager->ScanDefinitions();
  EXPECT_THAT(manager->getRunningPluginNames(), ElementsAre("gamma"));
  EXPECT_TRUE(m_log.Contains(debug, "Stopped supporting  plugin alpha"));
  EXPECT_TRUE(manager->ConfigChanges());
}

// Metadata lists each plug-in's name and state, and a freshly scanned plug-in is DEFINED. Deleting
// its file empties both the list and the lookup.
TEST_F(ManagerTest, DeletedDefinitionEmptiesTheHeartbeatList) {
  const auto path = Define("alpha.json", "alpha", "/opt/alpha.sh");
  auto manager = MakeManager();
  manager->ScanDefinitions();
  EXPECT_EQ(json(manager->getPluginInstanceMetadata()), json::parse(R"([{"name": "alpha", "state": "DEFINED"}])"));
  manager->setConfigChanged(false);

  fs::remove(path);
  manager->ScanDefinitions();
  EXPECT_TRUE(manager->ConfigChanges());
  EXPECT_EQ(json(manager->getPluginInstanceMetadata()), json::array());
  EXPECT_EQ(manager->getPluginInstanceByName("alpha"), nullptr);
}

// Two files name the same plug-in. The test asks which path was kept instead of assuming a
// directory order, and the refused path is the other one. The refusal leads to no removal.
TEST_F(ManagerTest, TwoFilesOfOneNameRegisterOnceAndWarnOnEveryScan) {
  const auto one = Define("one.json", "shared", "/opt/one.sh");
  const auto two = Define("two.json", "shared", "/opt/two.sh");
  auto manager = MakeManager();
  manager->ScanDefinitions();
  manager->ScanDefinitions();

  EXPECT_THAT(manager->getRunningPluginNames(), ElementsAre("shared"));
  const std::string kept = manager->getPluginInstanceByName("shared")->getDefinitionFilePath();
  const std::string refused = kept == one.string() ? two.string() : one.string();
  const std::string line = "Plugin with name \"shared\" is already running with  definition file path " + kept +
                           ". Unable to have new plugin instance with same name but different definition file path " +
                           refused + ".";
  // Two scans give two identical warnings, so the refusal is repeated on every scan rather than
  // remembered.
  EXPECT_EQ(m_log.Count(warning, line), 2u);
  EXPECT_THAT(m_log.Texts(debug), ::testing::Not(::testing::Contains("Stopped supporting  plugin shared")));
}

// Constructor problems are logged, not thrown: each row lists the exact error lines in order, and
// every such manager reports disabled and ignores Start. A missing directory yields both the
// existence line and the directory line, and a schema failure does not skip the directory checks.
TEST_F(ManagerTest, UnusableSchemaOrDirectoryDisablesTheManager) {
  const std::string schema = m_config.DefinitionSchema();
  const std::string file = WriteFile(m_temp.path() / "plain-file", "x");
  const std::string missing = (m_temp.path() / "missing").string();
  const std::string noSchema = (m_temp.path() / "none.json").string();
  struct Row {
    const char* reason;
    std::string schema;
    std::string directory;
    std::vector<std::string> errors;
  };
  const std::vector<Row> rows = {
      {"missing schema",
       noSchema,
       m_definitions.string(),
       {"Error reading user definition plugin schema '" + noSchema + "'. File does not exist: " + noSchema}},
      {"missing directory: both lines",
       schema,
       missing,
       {"Monitor location does not exist: " + missing, "Monitor location is not a directory: " + missing}},
      {"a file in the directory's place", schema, file, {"Monitor location is not a directory: " + file}},
      {"the directory is checked even after a schema failure",
       noSchema,
       missing,
       {"Error reading user definition plugin schema '" + noSchema + "'. File does not exist: " + noSchema,
        "Monitor location does not exist: " + missing, "Monitor location is not a directory: " + missing}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    // Clearing the capture per row keeps the errors of earlier managers out of the comparison.
    m_log.Clear();
    Manager manager(row.schema, row.directory, NO_RESCAN);
    EXPECT_EQ(m_log.Texts(error), row.errors);
    EXPECT_FALSE(manager.IsEnabled());
    manager.Start();
    EXPECT_FALSE(manager.IsAlive()) << "a disabled manager starts nothing";
  }
}

TEST_F(ManagerTest, DefaultManagerUsesTheConfigurationDirectory) {
  Define("alpha.json", "alpha", "/opt/alpha.sh");
  // With no arguments the manager finds the fixture's definitions through the configuration
  // directory. It is enabled, but no thread runs until Start.
  Manager manager;
  EXPECT_TRUE(manager.IsEnabled());
  EXPECT_FALSE(manager.IsAlive());
  manager.ScanDefinitions();
  EXPECT_THAT(manager.getRunningPluginNames(), ElementsAre("alpha"));
  EXPECT_THAT(m_log.Texts(error), IsEmpty());
}

TEST_F(ManagerTest, StartStopAndRestart) {
  Define("alpha.json", "alpha", "/opt/alpha.sh");
  auto manager = MakeManager();
  manager->Stop();  // never started: returns at once
  EXPECT_FALSE(manager->IsAlive());

  manager->Start();
  EXPECT_TRUE(manager->IsAlive());
  // A second Start throws this exact runtime_error while the first thread keeps running.
  try {
    manager->Start();
    ADD_FAILURE() << "a second Start must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Attempt to start monitor thread when it was already running");
  }
  EXPECT_TRUE(manager->IsAlive()) << "the refused Start changes nothing";
  // The first scan runs at once.
  ASSERT_TRUE(Eventually([&] { return manager->ConfigChanges(); }));

  // The thread now waits a whole minute; Stop must wake it (the log line
  // below shows the wait ended early), not wait for the minute to pass.
  const auto before = std::chrono::steady_clock::now();
  manager->Stop();
  // NO_RESCAN / 2 is 30 s, half the wait that Stop has to cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - before, NO_RESCAN / 2);
  EXPECT_FALSE(manager->IsAlive());
  // Stopping also drops every registered plug-in, so the restart below must register alpha again.
  EXPECT_THAT(manager->getRunningPluginNames(), IsEmpty());
  EXPECT_TRUE(m_log.Contains(debug, "Plugin manager thread is notified by condition variable."));

  // Clearing the flag first lets the poll tell the restart's own scan apart from the first run's.
  manager->setConfigChanged(false);
  manager->Start();
  EXPECT_TRUE(manager->IsAlive());
  ASSERT_TRUE(Eventually([&] { return manager->ConfigChanges(); })) << "a restart scans again";
  EXPECT_THAT(manager->getRunningPluginNames(), ElementsAre("alpha"));
}

// The monitor thread's own rescans, with readers on this thread meanwhile.
TEST_F(ManagerTest, MonitorThreadFollowsTheDirectory) {
  // A 10 ms period makes the thread pick up each change almost at once. The poll also reads
  // metadata, so readers on this thread run while the thread scans.
  auto manager = MakeManager(10ms);
  manager->Start();
  const auto path = Define("alpha.json", "alpha", "/opt/alpha.sh");
  ASSERT_TRUE(Eventually([&] {
    manager->getPluginInstanceMetadata();
    return manager->getRunningPluginNames() == std::vector<std::string>{"alpha"};
  }));
  EXPECT_TRUE(manager->ConfigChanges());
  manager->setConfigChanged(false);

  fs::remove(path);
  ASSERT_TRUE(Eventually([&] { return manager->getRunningPluginNames().empty(); }));
  EXPECT_TRUE(manager->ConfigChanges());
  manager->Stop();
}

// A directory that disappears after start fails the scans but not the thread;
// the plug-ins stay until a scan can tell which definitions are gone.
TEST_F(ManagerTest, ScanOfAVanishedDirectoryFailsAndIsRetried) {
  Define("alpha.json", "alpha", "/opt/alpha.sh");
  auto manager = MakeManager(10ms);
  manager->Start();
  const std::string line = "Plugin definition scan of " + m_definitions.string() +
                           " failed: filesystem error: directory iterator cannot open directory: No such file or "
                           "directory [" +
                           m_definitions.string() + "]";
  // A scan that runs while the directory is being removed may list it
  // after its file is gone: it then rightly drops the plug-in. That removal
  // is tried again; a scan that cannot open the directory must never drop it.
  for (int attempt = 1;; ++attempt) {
    ASSERT_TRUE(Eventually([&] { return manager->getRunningPluginNames() == std::vector<std::string>{"alpha"}; }));
    // Taken before the removal, so only the failures of this attempt count toward the two awaited
    // below.
    const std::size_t failed = m_log.Count(error, line);
    // Each attempt removes the whole directory and then waits for two more failed-scan lines, so
    // at least two scans fail with it gone. If alpha survived, failed scans kept it and the loop
    // ends. Otherwise a scan raced the removal and rightly dropped alpha, so the directory and
    // alpha are restored and the attempt is repeated, giving up on the fifth.
    fs::remove_all(m_definitions);
    ASSERT_TRUE(Eventually([&] { return m_log.Count(error, line) >= failed + 2; })) << "retried at the next period";
    EXPECT_TRUE(manager->IsAlive());
    if (manager->getRunningPluginNames() == std::vector<std::string>{"alpha"}) {
      break;
    }
    ASSERT_LT(attempt, 5) << "the plug-in is dropped by scans that fail";
    fs::create_directories(m_definitions);
    Define("alpha.json", "alpha", "/opt/alpha.sh");
  }

  // Once a definition exists again, the next scan that succeeds drops alpha, whose file is gone,
  // and registers beta.
  Define("beta.json", "beta", "/opt/beta.sh");
  ASSERT_TRUE(Eventually([&] { return manager->getRunningPluginNames() == std::vector<std::string>{"beta"}; }));
  manager->Stop();
}

// Plug-in runs of the runtime's manager end when a termination signal sets
// the tools' interrupt flag.
TEST_F(ManagerTest, DriverToolsMakeTheRealManagerWithTheirInterruptFlag) {
  const auto script = WriteScript(m_temp.path() / "slow.sh", "sleep 30\n");
  Define("slow.json", "slow", script);
  Common::DriverTools tools;
  auto made = tools.MakePluginManager();
  // MakePluginManager returns the base type, and the cast confirms it builds a Manager, which is
  // enabled under the fixture's configuration.
  auto* manager = dynamic_cast<Manager*>(made.get());
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->IsEnabled());
  manager->ScanDefinitions();
  const auto instance = manager->getPluginInstanceByName("slow");
  ASSERT_NE(instance, nullptr);

  // After SetInterrupt the 30 s script is cut short: doDataCollection returns false within the 10
  // s bound and leaves the instance in STATE_ERROR.
  tools.SetInterrupt();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(instance->doDataCollection());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "the run must not last the plug-in's 30 s";
  EXPECT_EQ(instance->getState(), Common::Plugin::STATE_ERROR);
}

// Conversion from JSON needs both name and state as strings; a missing state or a numeric one
// throws json::exception.
TEST(InstanceMetadata, FromJsonNeedsBothStrings) {
  EXPECT_EQ(json::parse(R"({"name": "a", "state": "RUNNING"})").get<Common::Plugin::InstanceMetadata>(),
            Common::Plugin::InstanceMetadata("a", "RUNNING"));
  EXPECT_THROW(json::parse(R"({"name": "a"})").get<Common::Plugin::InstanceMetadata>(), json::exception);
  EXPECT_THROW(json::parse(R"({"name": "a", "state": 1})").get<Common::Plugin::InstanceMetadata>(), json::exception);
}

}  // namespace
