#pragma once

// Golden heartbeats: the messages that reach the heartbeat topic, kept under
// tests/golden/heartbeat/. Run a test with DARNU_UPDATE_GOLDEN=1 to rewrite
// the files from what the code produces now.

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/HeartBeat.h"

namespace RuntimeTest {

// The only fields that differ from run to run; their format is checked, their
// value replaced by "<masked>".
inline const std::vector<std::string> MASKED_FIELDS = {"start_time", "timestamp"};
inline const std::string HEARTBEAT_GOLDEN_DIR = std::string(DARNU_SOURCE_DIR) + "/tests/golden/heartbeat/";
inline const std::string HEARTBEAT_FIXTURES_DIR = std::string(DARNU_FIXTURES_DIR) + "/heartbeat/";
inline const std::string TEST_GUID = "6b1f4a9e-2d3c-4e5f-8a7b-9c0d1e2f3a4b";

// One operating-system layout under the file-system prefix.
struct OsRow {
  std::string name;  // fixture directory and golden file name
  std::string why;
};

inline const std::vector<OsRow> OS_ROWS = {
    {"os-release-quoted", "quoted PRETTY_NAME wins over redhat-release; the host's own files are not read"},
    {"redhat-only", "whole redhat-release content, final line break included"},
    {"neither", "no release file: Unknown"},
    {"no-pretty-name", "os-release without PRETTY_NAME falls through to redhat-release"},
    {"no-pretty-name-only", "os-release without PRETTY_NAME and nothing else: Unknown"},
};

// A record as the driver keeps it after some time: initialized under the
// fixture's prefix, configured, with plug-ins and one collected error.
inline std::unique_ptr<System::HeartBeat> ConfiguredRecord(const std::string& prefix) {
  auto record = std::make_unique<System::HeartBeat>();
  {
    TestSupport::ScopedEnv fsPrefix("XKT_FS_PREFIX", prefix);
    TestSupport::ScopedEnv hostName("XKT_HOSTNAME", "golden-host");
    record->Initialize();
  }
  record->SetVersionString("2.24.1");
  record->SetConfigName("Production");
  record->SetInterval(300);
  record->SetPluginInstances({{"disk_check", "RUNNING"}, {"net_probe", "ERROR"}});
  record->AddErrorMessage("Connection to zookeeper has been lost.");
  record->SetStatus(Common::HeartbeatStatus::Error);
  return record;
}

inline nlohmann::json Masked(nlohmann::json message) {
  static const std::regex TIME_FORMAT(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC)");
  for (const auto& field : MASKED_FIELDS) {
    if (message.contains(field)) {
      EXPECT_TRUE(message[field].is_string() && std::regex_match(message[field].get<std::string>(), TIME_FORMAT))
          << field << ": " << message[field];
      message[field] = "<masked>";
    }
  }
  return message;
}

// Compares a message with the golden file `name`.json. `fromTopic` is a
// message read back from Kafka; otherwise it is the record's own output, which
// lacks the "guid" that the Kafka client adds.
inline void ExpectGolden(const std::string& name, const nlohmann::json& message, bool fromTopic) {
  const std::string path = HEARTBEAT_GOLDEN_DIR + name + ".json";
  const nlohmann::json actual = Masked(message);
  if (std::getenv("DARNU_UPDATE_GOLDEN") != nullptr) {
    nlohmann::json golden = actual;
    if (!fromTopic) {
      golden["guid"] = TEST_GUID;
    }
    std::ofstream(path) << golden.dump(2) << "\n";
    return;
  }
  nlohmann::json expected;
  try {
    expected = nlohmann::json::parse(TestSupport::ReadFile(path));
  } catch (const std::exception& e) {
    FAIL() << "golden file " << path << ": " << e.what();
  }
  if (!fromTopic) {
    expected.erase("guid");
  }
  EXPECT_EQ(actual.dump(2), expected.dump(2)) << "golden file " << path;
}

}  // namespace RuntimeTest
