#pragma once

// Shared by the group tests: records as the groups serialize them, and
// cycles run the way the scheduler runs them, on the clock seam.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/metrics/MetricGroup.h"
#include "support/ClockOverride.h"
#include "support/HostSnapshots.h"
#include "support/TempDir.h"

namespace GroupTest {

// One cycle as the scheduler runs it at the clock's current time:
// GatherStatistics, DoCalculations, the records serialized, then the
// end-of-cycle new-data rule (raised again only in a new UTC hour).
struct CycleResult {
  bool send;
  nlohmann::json records;
};

inline CycleResult RunCycle(Common::Metrics::MetricGroup& group, const TestSupport::ClockOverride& clock) {
  group.GatherStatistics();
  CycleResult result{group.DoCalculations(), nlohmann::json::array()};
  group.Serialize(result.records);
  group.SetNewData(group.IsNewHour(group.GetGridPoint(clock.Utc())));
  return result;
}

// Moves the clock on and runs one cycle that must send; its records.
inline nlohmann::json SentRecords(Common::Metrics::MetricGroup& group, TestSupport::ClockOverride& clock,
                                  boost::posix_time::time_duration after) {
  clock.Advance(after);
  auto result = RunCycle(group, clock);
  EXPECT_TRUE(result.send);
  return result.records;
}

// One record as a group serializes it.
inline nlohmann::json Record(const std::string& name, std::int64_t intervalMs, std::int64_t expectedMs,
                             const nlohmann::json& metrics,
                             const std::vector<std::pair<std::string, std::string>>& properties) {
  nlohmann::json props = nlohmann::json::array();
  for (const auto& [key, value] : properties) {
    props.push_back({{"property_name", key}, {"property_value", value}});
  }
  return {{"expected_interval", expectedMs},
          {"groupName", name},
          {"interval", intervalMs},
          {"metrics", metrics},
          {"properties", props}};
}

// The values of one property over a cycle's records ("" where a record lacks it).
inline std::vector<std::string> PropertyColumn(const nlohmann::json& records, const std::string& property) {
  std::vector<std::string> column;
  for (const auto& record : records) {
    std::string value;
    for (const auto& p : record["properties"]) {
      if (p["property_name"] == property) {
        value = p["property_value"];
      }
    }
    column.push_back(value);
  }
  return column;
}

// Values as JSON, so that the value type is part of the comparison when the
// dumped texts are compared: 51200 (an integer) against 51200.0 (a double).
using Metrics = std::vector<std::pair<std::string, nlohmann::json>>;
using Properties = std::vector<std::pair<std::string, std::string>>;

// One record as Serialize writes it.
inline nlohmann::json Record(const std::string& name, std::int64_t intervalMs, const Metrics& metrics,
                             const Properties& properties, std::int64_t expectedMs = 60000) {
  nlohmann::json m = nlohmann::json::array();
  for (const auto& [metric, value] : metrics) {
    m.push_back({{"metricName", metric}, {"value", value}});
  }
  nlohmann::json p = nlohmann::json::array();
  for (const auto& [property, value] : properties) {
    p.push_back({{"property_name", property}, {"property_value", value}});
  }
  return {{"expected_interval", expectedMs},
          {"groupName", name},
          {"interval", intervalMs},
          {"metrics", m},
          {"properties", p}};
}

// The first values.size() names of a metric table paired with the values,
// in order.
template <typename Value>
Metrics Columns(const std::vector<std::string>& names, const std::vector<Value>& values) {
  Metrics metrics;
  for (std::size_t i = 0; i < values.size(); ++i) {
    metrics.emplace_back(names.at(i), values[i]);
  }
  return metrics;
}

// A group's log lines without those of the host prefix's environment variable.
inline std::vector<std::string> WithoutEnvironmentLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.rfind("Environment variable", 0) != 0) {
      out.push_back(line);
    }
  }
  return out;
}

inline nlohmann::json Serialized(const Common::Metrics::MetricGroup& group) {
  nlohmann::json records = nlohmann::json::array();
  group.Serialize(records);
  return records;
}

// Runs cycles one minute apart from 10:00:00 UTC. After a cycle that did not
// throw, the scheduler's end-of-cycle rule sets the new-data flag for the
// next one: true only when the grid point opens another hour (so in the
// second cycle, then no more within the hour).
class Cycles {
 public:
  static boost::posix_time::ptime Start() { return boost::posix_time::time_from_string("2024-03-05 10:00:00"); }

  Cycles() : m_clock(Start()) {}

  // "true"/"false" of DoCalculations, or the text of what it threw.
  std::string Run(Common::Metrics::MetricGroup& group) {
    const auto gridPoint = Start() + boost::posix_time::minutes(m_count++);
    m_clock.Set(gridPoint);
    try {
      group.GatherStatistics();
      const bool result = group.DoCalculations();
      group.SetNewData(group.IsNewHour(gridPoint));
      return result ? "true" : "false";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

 private:
  TestSupport::ClockOverride m_clock;
  long m_count = 0;
};

// Runs one cycle per step, each after the step was applied to the host
// tree; what each cycle answered (see Cycles::Run).
inline std::vector<std::string> RunSteps(Common::Metrics::MetricGroup& group, TestSupport::HostSnapshots& host,
                                         const std::filesystem::path& fixtures,
                                         const std::vector<TestSupport::HostStep>& steps) {
  Cycles cycles;
  std::vector<std::string> results;
  for (const auto& step : steps) {
    host.Apply(fixtures, step);
    results.push_back(cycles.Run(group));
  }
  return results;
}

// Runs `cycles` GatherStatistics cycles of a fresh group on each of
// `threads` threads at once. Before each cycle `plant` stores a sample of
// something no longer listed; a cycle after which `planted` no longer finds
// it is one in which the shared expiry ran. The number of those cycles.
template <typename Group, typename Prepare, typename Plant, typename Planted>
int ConcurrentExpiries(int threads, int cycles, Prepare prepare, Plant plant, Planted planted) {
  std::atomic<int> expiries{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&] {
      Group group;
      prepare(group);
      for (int i = 0; i < cycles; ++i) {
        plant(group);
        group.GatherStatistics();
        if (!planted(group)) {
          ++expiries;
        }
      }
    });
  }
  for (auto& thread : running) {
    thread.join();
  }
  return expiries.load();
}

// Replaces every "{key}" in the lines by the value (fixture paths in
// expected log lines).
inline std::vector<std::string> Substitute(std::vector<std::string> lines,
                                           const std::vector<std::pair<std::string, std::string>>& values) {
  for (auto& line : lines) {
    for (const auto& [key, value] : values) {
      const std::string token = "{" + key + "}";
      for (std::size_t at; (at = line.find(token)) != std::string::npos;) {
        line.replace(at, token.size(), value);
      }
    }
  }
  return lines;
}

// Compares a test's whole output with tests/golden/<family>/<name>.json, both
// dumped with `indent`; DARNU_UPDATE_GOLDEN=1 rewrites the file instead.
inline void ExpectGolden(const std::string& family, const std::string& name, const nlohmann::json& actual,
                         int indent = 2) {
  const std::filesystem::path dir = std::filesystem::path(DARNU_SOURCE_DIR) / "tests" / "golden" / family;
  const std::string path = (dir / (name + ".json")).string();
  if (std::getenv("DARNU_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(dir);
    std::ofstream(path) << actual.dump(indent) << "\n";
    return;
  }
  nlohmann::json expected;
  try {
    expected = nlohmann::json::parse(TestSupport::ReadFile(path));
  } catch (const std::exception& e) {
    FAIL() << "golden file " << path << ": " << e.what();
  }
  EXPECT_EQ(actual.dump(indent), expected.dump(indent)) << "golden file " << path;
}

}  // namespace GroupTest
