/*
 * Tests the manager that hands each identifier a GUID and keeps the table in a JSON cache file
 * checked against a schema. The fixture makes a configuration directory under a temporary
 * directory and takes the cache and schema paths from it. Each test writes the cache it needs
 * before building a manager, because construction reads and validates that file. Together the
 * tests cover new GUIDs and the rewrite of the file, duplicate and partial entries, construction
 * errors, a failed write kept for a retry, two managers sharing one file across threads, and the
 * hourly rule of needsMetaUpdate under a replaced clock.
 */
#include "support/ErrorOf.h"
#include "common/Plugin/IdentifierManager.h"

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "PluginTestSupport.h"
#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Common::Plugin::IdentifierManager;
using nlohmann::json;
using PluginTest::WriteFile;
using TestSupport::ReadFile;

// Fixed GUIDs in version-4 form, used as entries that are already in the cache.
constexpr const char* GUID_A = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* GUID_B = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string ThrownText(const std::function<void()>& call) { return TestSupport::ErrorOf(call); }

class IdentifierManagerTest : public ::testing::Test {
 protected:
  TestSupport::TempDir m_temp;
  PluginTest::ConfigDirectory m_config{m_temp};
  // These read m_config, and members are initialised in declaration order, so they must stay below
  // it.
  std::string m_cache = m_config.IdentifierCache();
  std::string m_schema = m_config.IdentifierSchema();
};

TEST_F(IdentifierManagerTest, NewIdentifierIsWrittenAtOnceInIdentifierOrder) {
  WriteFile(m_cache, std::string(R"([{"identifier": "node-b", "guid": ")") + GUID_B + "\"}]");
  IdentifierManager manager(m_cache, m_schema);

  const std::string guid = manager.getGuid("node-a");
  // A new GUID is random version 4: the third group starts with 4 and the fourth with 8, 9, a or
  // b.
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << guid;
  // The file is compact JSON with guid before identifier in each object, and its entries are in
  // identifier order: node-a comes first even though node-b was in the file before it.
  EXPECT_EQ(ReadFile(m_cache),
            R"([{"guid":")" + guid + R"(","identifier":"node-a"},{"guid":")" + GUID_B + R"(","identifier":"node-b"}])");
  EXPECT_EQ(manager.getGuid("node-b"), GUID_B);
  EXPECT_EQ(manager.getGuidCount(), 2u);

  // A known identifier is answered from the table: no write.
  fs::remove(m_cache);
  // Because the file was deleted, its absence afterwards proves that a known identifier caused no
  // write.
  EXPECT_EQ(manager.getGuid("node-a"), guid);
  EXPECT_FALSE(fs::exists(m_cache));

  // The file is rewritten whole, never left half written, with no temporary beside it.
  manager.getGuid("node-c");
  EXPECT_EQ(json::parse(ReadFile(m_cache)).size(), 3u);
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(m_cache).parent_path()), fs::directory_iterator()), 2)
      << "identifiers.json and schema/ only";
}

TEST_F(IdentifierManagerTest, CacheIsReadWithFirstEntryWinning) {
  WriteFile(m_cache, std::string(R"([{"identifier": "n", "guid": ")") + GUID_A +
                         R"(", "extra": 1}, {"identifier": "n", "guid": ")" + GUID_B + "\"}]");
  IdentifierManager manager(m_cache, m_schema);
  EXPECT_EQ(manager.getGuid("n"), GUID_A);
  EXPECT_EQ(manager.getGuidCount(), 1u);
  manager.getGuid("m");
  // The rewrite comes from the in-memory table, so the ignored duplicate disappears from the file.
  EXPECT_EQ(ReadFile(m_cache).find(GUID_B), std::string::npos) << "the rewrite drops the second entry";

  // A schema that lets incomplete entries through: they are skipped.
  const std::string loose = WriteFile(m_temp.path() / "loose.json", R"({"type": "array"})");
  // The loose schema only demands an array. The entry without a guid and the bare 5 pass
  // validation, and loading then skips them, leaving only "y".
  WriteFile(m_cache, std::string(R"([{"identifier": "x"}, 5, {"identifier": "y", "guid": ")") + GUID_B + "\"}]");
  IdentifierManager looseManager(m_cache, loose);
  EXPECT_EQ(looseManager.getGuidCount(), 1u);
  EXPECT_EQ(looseManager.getGuid("y"), GUID_B);
}

TEST_F(IdentifierManagerTest, ConstructionFailsOnAnUnusableCache) {
  const std::string missing = (m_temp.path() / "missing.json").string();
  EXPECT_EQ(ThrownText([&] { IdentifierManager(missing, m_schema); }), "File does not exist: " + missing);

  WriteFile(m_cache, "");
  EXPECT_EQ(ThrownText([&] { IdentifierManager(m_cache, m_schema); }), "File is empty: " + m_cache);

  WriteFile(m_cache, R"([{"identifier": "n"}])");
  // The report numbers each error from 1: first the failing item, then the array that holds it.
  EXPECT_EQ(ThrownText([&] { IdentifierManager(m_cache, m_schema); }),
            "JSON validation error(s):\nError #1\n context: <root>/[0]/\n description: Missing required property "
            "'guid'.\nError #2\n context: <root>/\n description: Failed to validate item #0 in array.\n");

  WriteFile(m_cache, "[]");
  TestSupport::LogCapture log;
  const std::string noSchema = (m_temp.path() / "no-schema.json").string();
  // A missing schema gives a general exception text. The specific reason goes only to the error
  // log.
  EXPECT_EQ(ThrownText([&] { IdentifierManager(m_cache, noSchema); }), "A schema file was not provided for validation");
  EXPECT_EQ(log.Texts(Common::Logging::error),
            std::vector<std::string>{"Error reading user definition plugin schema '" + noSchema +
                                     "'. File does not exist: " + noSchema});

  // "[]" is a valid cache that holds no entries.
  EXPECT_EQ(IdentifierManager(m_cache, m_schema).getGuidCount(), 0u) << "the installed empty cache";
}

TEST_F(IdentifierManagerTest, FailedWriteThrowsAndIsRepeatedLater) {
  const fs::path directory = m_temp.path() / "cache-dir";
  const std::string cache = WriteFile(directory / "identifiers.json", "[]");
  IdentifierManager manager(cache, m_schema);
  const std::string stored = manager.getGuid("stored");

  // With the cache's directory gone, every write of the file fails.
  fs::remove_all(directory);
  const std::string error = "Failed to write identifier manager cache file";
  EXPECT_EQ(ThrownText([&] { manager.getGuid("new"); }), error);
  // The failed entry stays pending rather than stored, so each later attempt tries the write again
  // and fails again.
  EXPECT_EQ(ThrownText([&] { manager.getGuid("new"); }), error) << "not stored yet: still an error";
  EXPECT_EQ(manager.getGuid("stored"), stored) << "an identifier already in the file is not held up";

  fs::create_directories(directory);
  // The next call, even one for a known identifier, writes the pending entry once the directory
  // exists again.
  EXPECT_EQ(manager.getGuid("stored"), stored);  // this call writes the waiting entry
  const json written = json::parse(ReadFile(cache));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["identifier"], "new");
  // The GUID generated before the failed write is the one stored, not a new one.
  EXPECT_EQ(manager.getGuid("new"), written[0]["guid"]) << "the GUID given before the failure is kept";
  EXPECT_EQ(written[1], (json{{"guid", stored}, {"identifier", "stored"}}));
}

// Two managers on one file, each in its own thread, with 40 private identifiers each and one
// shared identifier.
TEST_F(IdentifierManagerTest, ManagersSharingTheFileLoseNoIdentifier) {
  IdentifierManager first(m_cache, m_schema);
  IdentifierManager second(m_cache, m_schema);
  constexpr int COUNT = 40;
  std::vector<std::string> firstGuids(COUNT);
  std::vector<std::string> secondGuids(COUNT);
  std::string sharedFirst;
  std::string sharedSecond;
  std::thread a([&] {
    for (int i = 0; i < COUNT; ++i) {
      firstGuids[i] = first.getGuid("first-" + std::to_string(i));
    }
    sharedFirst = first.getGuid("shared");
  });
  std::thread b([&] {
    sharedSecond = second.getGuid("shared");
    for (int i = 0; i < COUNT; ++i) {
      secondGuids[i] = second.getGuid("second-" + std::to_string(i));
    }
  });
  a.join();
  b.join();

  // The shared identifier gets one GUID, so the manager that asks second must take it from the
  // entries the other manager wrote.
  EXPECT_EQ(sharedFirst, sharedSecond) << "one identifier, one GUID, whichever manager asks first";
  const json written = json::parse(ReadFile(m_cache));
  std::map<std::string, std::string> table;
  for (const auto& entry : written) {
    table[entry["identifier"]] = entry["guid"];
  }
  // 2 × 40 + 1 = 81 entries means each write merged the other manager's entries rather than
  // overwriting them.
  EXPECT_EQ(table.size(), 2u * COUNT + 1);
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_EQ(table["first-" + std::to_string(i)], firstGuids[i]);
    EXPECT_EQ(table["second-" + std::to_string(i)], secondGuids[i]);
  }
  EXPECT_EQ(table["shared"], sharedFirst);
  // A manager built now reads them all.
  EXPECT_EQ(IdentifierManager(m_cache, m_schema).getGuidCount(), 2u * COUNT + 1);
}

TEST_F(IdentifierManagerTest, PropertiesFallDueOncePerHour) {
  WriteFile(m_cache, std::string(R"([{"identifier": "n", "guid": ")") + GUID_A + "\"}]");
  const auto start = boost::posix_time::time_from_string("2024-03-05 06:07:08");
  // The replaced clock fixes the time that needsMetaUpdate sees, and Set moves it for each row.
  TestSupport::ClockOverride clock(start);
  TestSupport::LogCapture log;
  IdentifierManager manager(m_cache, m_schema);

  // An unknown identifier is always due and nothing is recorded for it, so the second call is also
  // true.
  EXPECT_TRUE(manager.needsMetaUpdate("unknown")) << "not in the table: due, nothing recorded";
  EXPECT_TRUE(manager.needsMetaUpdate("unknown"));

  struct Row {
    long secondsAfterStart;
    bool due;
    const char* reason;
  };
  // Traced: true at 0, false again at 0 and at 3599, true at 3600, false at 7199 because that is
  // only 3599 after the last true, and true at 7200.
  const std::vector<Row> rows = {
      {0, true, "first call after the manager was built"},
      {0, false, "again at once"},
      {3599, false, "one second short of an hour"},
      {3600, true, "an hour after the last true"},
      {3600 + 3599, false, "counted from the last true, not from the start"},
      {7200, true, "two hours"},
  };
  for (const auto& row : rows) {
    clock.Set(start + boost::posix_time::seconds(row.secondsAfterStart));
    EXPECT_EQ(manager.needsMetaUpdate("n"), row.due) << row.reason;
  }
  // The debug line is logged only for the three true results on "n".
  EXPECT_EQ(log.Count(Common::Logging::debug, "Identifier 'n' requires an updated System_Properties message"), 3u);
}

}  // namespace
