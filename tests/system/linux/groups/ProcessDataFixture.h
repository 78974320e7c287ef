#pragma once

// The process data group over the fixture snapshots of
// tests/fixtures/groups/process-data/<scenario>/{t0,t1,t2}/proc: a host with
// a fixed boot time (uptime 100000 s at START), page size 4096, 100 clock
// ticks per second, I/O permitted, the container map {12 -> "c0ffee"} and
// the user database {0 -> root, 1000 -> alice}.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/Config/Collection/ProcessDataConfig.h"
#include "support/ClockOverride.h"
#include "support/GroupCycles.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/ProcessDataGroup.h"
#include "system/linux/proc/ProcPidIO.h"
#include "system/linux/proc/ProcTimeConverter.h"

namespace ProcessDataTest {

namespace fs = std::filesystem;
using nlohmann::json;

inline const fs::path FIXTURES = fs::path(DARNU_FIXTURES_DIR) / "groups" / "process-data";
inline const boost::posix_time::ptime START = boost::posix_time::time_from_string("2024-03-05 10:00:00");
inline constexpr std::uint64_t UPTIME_SECONDS = 100000;

inline std::optional<std::string> FakeUser(uid_t uid) {
  if (uid == 0) {
    return std::string("root");
  }
  if (uid == 1000) {
    return std::string("alice");
  }
  return std::nullopt;
}

inline System::Groups::ProcessDataHost FakeHost(const fs::path& systemdRoot) {
  System::Groups::ProcessDataHost host;
  host.uptimeSeconds = [] { return UPTIME_SECONDS; };
  host.pageSize = [] { return std::uint64_t{4096}; };
  host.containerMap = [] { return System::Groups::PidToContainerMap{{"12", "c0ffee"}}; };
  host.userLookup = FakeUser;
  host.systemdRoot = systemdRoot.string();
  return host;
}

// A host tree in a temporary directory under XKT_FS_PREFIX, the clock at
// START, the tick rate and the I/O permission fixed.
class Host {
 public:
  explicit Host(std::string scenario = "basic")
      : m_scenario(std::move(scenario)), m_prefix("XKT_FS_PREFIX", m_dir.str()), m_clock(START) {
    System::Proc::ProcTimeConverter::SetTickRateFunction([] { return 100L; });
    System::Proc::ProcPidIO::SetEffectiveGroupIdFunction([] { return gid_t{0}; });
  }
  ~Host() {
    System::Proc::ProcTimeConverter::SetTickRateFunction(nullptr);
    System::Proc::ProcPidIO::SetEffectiveGroupIdFunction(nullptr);
  }

  // Replaces the host's /proc by the snapshot, a minute after the previous.
  void Step(const std::string& snapshot, bool advance = true) {
    if (advance && m_steps > 0) {
      m_clock.Advance(boost::posix_time::minutes(1));
    }
    ++m_steps;
    fs::remove_all(m_dir.path() / "proc");
    fs::copy(FIXTURES / m_scenario / snapshot / "proc", m_dir.path() / "proc", fs::copy_options::recursive);
  }

  const TestSupport::TempDir& Dir() const { return m_dir; }
  fs::path Proc() const { return m_dir.path() / "proc"; }
  TestSupport::ClockOverride& Clock() { return m_clock; }

 private:
  std::string m_scenario;
  TestSupport::TempDir m_dir;
  TestSupport::ScopedEnv m_prefix;
  TestSupport::ClockOverride m_clock;
  int m_steps = 0;
};

// The scheduler's end of a completed cycle.
inline void EndCycle(System::Groups::ProcessDataGroup& group, const boost::posix_time::ptime& now) {
  group.SetNewData(group.IsNewHour(group.GetGridPoint(now)));
}

// Records with everything a test compares: name, interval, sort value, and
// metrics and properties as ordered pairs.
inline json RecordsJson(const Common::Metrics::MetricMessageList& records) {
  json out = json::array();
  for (const auto& [header, content] : records) {
    json metrics = json::array();
    for (const auto& metric : content.first) {
      json object;
      metric.Serialize(object);
      metrics.push_back(json::array({metric.GetName(), object["value"]}));
    }
    json properties = json::array();
    for (const auto& property : content.second) {
      properties.push_back(json::array({property.m_name, property.m_value}));
    }
    out.push_back({{"name", header.m_name},
                   {"interval_ms", header.m_actualInterval.total_milliseconds()},
                   {"sort", header.m_sortValue},
                   {"metrics", metrics},
                   {"properties", properties}});
  }
  return out;
}

inline std::string PropertyOf(const json& record, const std::string& name) {
  for (const auto& pair : record["properties"]) {
    if (pair[0] == name) {
      return pair[1];
    }
  }
  return "";
}

inline const json* MetricOf(const json& record, const std::string& name) {
  for (const auto& pair : record["metrics"]) {
    if (pair[0] == name) {
      return &pair[1];
    }
  }
  return nullptr;
}

inline const json* RecordOfPid(const json& records, const std::string& pid) {
  for (const auto& record : records) {
    if (PropertyOf(record, "PID") == pid) {
      return &record;
    }
  }
  return nullptr;
}

// The masked, non-deterministic part of the process records: the process
// reader returns processes in directory listing order, which differs between
// file systems. The records are put in PID order (the completed-CPU record
// "-2" stays last) after the rule that depends on the order has been checked
// here: the first process record carries the group's "new_data", the others
// "false"; in the canonical form every process record carries "false".
inline json CanonicalProcessRecords(json records, const std::string& newData) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    for (auto& pair : records[i]["properties"]) {
      if (pair[0] == "new_data") {
        const bool process = PropertyOf(records[i], "PID") != "-2";
        EXPECT_EQ(pair[1], (i == 0 && process) ? newData : "false") << records[i].dump();
        pair[1] = "false";
      }
    }
  }
  auto key = [](const json& record) {
    const std::string pid = PropertyOf(record, "PID");
    return pid.rfind('-', 0) == 0 ? 1000000000L - std::stol(pid) : std::stol(pid);
  };
  std::stable_sort(records.begin(), records.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
  return records;
}

// Compares with tests/golden/process-data/<name>.json.
inline void ExpectGolden(const json& actual, const std::string& name) {
  GroupTest::ExpectGolden("process-data", name, actual, 1);
}

}  // namespace ProcessDataTest
