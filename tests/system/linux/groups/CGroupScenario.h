#pragma once

// Container and pod group cycles over a copy of the cgroup fixture tree (its
// symbolic links kept, so that tasks share network namespaces), one snapshot
// per cycle from tests/fixtures/groups/<family>/<scenario>/tN laid over it
// (the containers' tree "host", or the pods' tree "pods"). A
// ".remove" file in a snapshot lists paths that vanish in that cycle. The
// cycles run a minute apart on the clock seam; their records and the log
// lines a test picks are compared whole with
// tests/golden/<family>/<scenario>.json. DARNU_UPDATE_GOLDEN=1 rewrites them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/metrics/CollectionType.h"
#include "support/GroupCycles.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/docker/ContainerFactory.h"
#include "system/linux/pods/PodFactory.h"
#include "system/linux/proc/ProcTimeConverter.h"

namespace CGroupScenario {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline const fs::path FIXTURES = fs::path(DARNU_FIXTURES_DIR);

inline long HundredTicks() {
  return 100;
}

// Which log lines of a cycle go into the golden file (the group's own lines,
// not discovery's chatter).
using LineFilter = std::function<bool(Common::Logging::SeverityLevels, const std::string&)>;

class Scenario {
 public:
  // Lays the base tree; the prefix is set before any group is built, since
  // the memory groups fix their meminfo path at construction.
  // `tree` names the base tree under tests/fixtures/cgroup/.
  Scenario(std::string family, std::string scenario, const std::string& tree = "host")
      : m_family(std::move(family)),
        m_scenario(std::move(scenario)),
        m_root(m_temp.CopyTree(FIXTURES / "cgroup" / tree, "host")),
        m_prefix("XKT_FS_PREFIX", m_root.string()) {
    System::Proc::ProcTimeConverter::SetTickRateFunction(&HundredTicks);
  }
  ~Scenario() { System::Proc::ProcTimeConverter::SetTickRateFunction(nullptr); }

  std::string Prefix() const { return m_root.string(); }

  // Runs one cycle per snapshot; the result per cycle: its number, what
  // DoCalculations answered (or the text it threw), the records and the
  // picked log lines with the temporary prefix masked.
  json Run(Common::Metrics::MetricGroup& group, const LineFilter& pick) {
    GroupTest::Cycles cycles;
    json out = json::array();
    for (int t = 0;; ++t) {
      const fs::path snapshot = FIXTURES / "groups" / m_family / m_scenario / ("t" + std::to_string(t));
      if (!fs::exists(snapshot)) {
        break;
      }
      Lay(snapshot);
      TestSupport::LogCapture capture(Common::Logging::debug);
      const std::string result = cycles.Run(group);
      json lines = json::array();
      for (const auto& [severity, text] : capture.Entries()) {
        if (pick(severity, text)) {
          lines.push_back(Masked(text));
        }
      }
      out.push_back({{"cycle", t + 1}, {"result", result}, {"records", GroupTest::Serialized(group)}, {"log", lines}});
    }
    return out;
  }

  // Compares with, or rewrites, the golden file of this scenario (with a
  // suffix when a scenario runs under several settings).
  void ExpectGolden(const json& actual, const std::string& suffix = "") const {
    GroupTest::ExpectGolden(m_family, m_scenario + suffix, actual);
  }

 private:
  void Lay(const fs::path& snapshot) {
    fs::copy(snapshot, m_root,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks);
    const fs::path removals = m_root / ".remove";
    if (fs::exists(removals)) {
      std::istringstream lines(TestSupport::ReadFile(removals));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
          fs::remove_all(m_root / line);
        }
      }
      fs::remove(removals);
    }
  }

  std::string Masked(std::string line) const {
    const std::string prefix = m_root.string();
    for (std::size_t at; (at = line.find(prefix)) != std::string::npos;) {
      line.replace(at, prefix.size(), "{prefix}");
    }
    return line;
  }

  std::string m_family;
  std::string m_scenario;
  TestSupport::TempDir m_temp;
  fs::path m_root;
  TestSupport::ScopedEnv m_prefix;
};

inline bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Discovery lists containers, pods and a pod's container directories in
// directory order, which differs between file systems; the golden files need
// one order (of the records, of a pod's instances of one device), and
// "new_data" and the shared network namespaces depend on it.
inline std::vector<System::Docker::Container> SortedContainers() {
  auto containers = System::Docker::ContainerFactory::GetAllContainers();
  std::sort(containers.begin(), containers.end(),
            [](const auto& a, const auto& b) { return a.GetContainerID() < b.GetContainerID(); });
  return containers;
}

inline std::vector<System::Pod::Pod> SortedPods() {
  std::vector<System::Pod::Pod> pods;
  for (const auto& found : System::Pod::PodFactory::GetAllPods()) {
    std::optional<System::Pod::Pod> pod;
    for (auto [type, paths] : found.GetLocations()) {
      std::sort(paths.begin(), paths.end());
      if (pod) {
        pod->AddLocation(type, paths);
      } else {
        pod.emplace(found.GetCGroupPodID(), std::make_pair(type, paths));
      }
    }
    if (pod) {
      pods.push_back(*pod);
    }
  }
  std::sort(pods.begin(), pods.end(),
            [](const auto& a, const auto& b) { return a.GetSanitizedPodID() < b.GetSanitizedPodID(); });
  return pods;
}

// A container or pod group as the factory builds it (one-minute period,
// topic "containers" or "pods"), listing in sorted order, with its known
// resources open to the test.
template <typename Group>
class Probe : public Group {
 public:
  static constexpr bool POD = requires(Group & g) { g.SetPodLister(&SortedPods); };

  Probe(bool collectResources, const std::string& name)
      : Group(boost::posix_time::minutes(1), name, POD ? "pods" : "containers", collectResources,
              Common::Metrics::CollectionType::ContainersPods) {
    if constexpr (POD) {
      this->SetPodLister(&SortedPods);
    } else {
      this->SetContainerLister(&SortedContainers);
    }
  }
  const std::vector<std::string>& Known() const { return this->m_knownResources; }
};

inline std::string PropertyOf(const json& record, const std::string& property) {
  for (const auto& p : record["properties"]) {
    if (p["property_name"] == property) {
      return p["property_value"];
    }
  }
  return "";
}

inline std::vector<std::string> PropertyNames(const json& record) {
  std::vector<std::string> names;
  for (const auto& p : record["properties"]) {
    names.push_back(p["property_name"]);
  }
  return names;
}

inline std::vector<std::string> MetricNames(const json& record) {
  std::vector<std::string> names;
  for (const auto& m : record["metrics"]) {
    names.push_back(m["metricName"]);
  }
  return names;
}

inline json MetricValue(const json& record, const std::string& metric) {
  for (const auto& m : record["metrics"]) {
    if (m["metricName"] == metric) {
      return m["value"];
    }
  }
  return nullptr;
}

// (record name, "Container_ID", interval in ms) of each record of a cycle.
struct Reported {
  std::string name;
  std::string id;
  std::int64_t interval;
  bool operator==(const Reported& other) const {
    return name == other.name && id == other.id && interval == other.interval;
  }
};

inline void PrintTo(const Reported& r, std::ostream* out) {
  *out << "{" << r.name << ", " << r.id << ", " << r.interval << "}";
}

inline std::vector<Reported> ReportedIn(const json& cycle) {
  std::vector<Reported> out;
  for (const auto& record : cycle["records"]) {
    out.push_back({record["groupName"], PropertyOf(record, "Container_ID"), record["interval"].get<std::int64_t>()});
  }
  return out;
}

// ("Container_ID", interval in ms) of each record of a cycle, in order; the
// count record, named `countRecord`, shows its name in place of the id.
inline std::vector<std::pair<std::string, std::int64_t>> IdsAndIntervals(const json& cycle,
                                                                         const std::string& countRecord) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& record : cycle["records"]) {
    out.emplace_back(record["groupName"] == countRecord ? countRecord : PropertyOf(record, "Container_ID"),
                     record["interval"].get<std::int64_t>());
  }
  return out;
}

}  // namespace CGroupScenario
