/*
 * Drives CPUProcessorGroup through cycles, each reading one proc/stat snapshot from the fixtures,
 * with the tick rate, kernel release and clock fixed by seams. The table test runs each case in a
 * fresh temporary root under XKT_FS_PREFIX, one minute per step. After each step it gathers and
 * calculates, and it clears the new-data flag between steps. It then compares the DoCalculations
 * answers, the serialized records of the last cycle and the captured error and warning lines. The
 * second test gives the group a stat path directly and follows which processors appear, by their
 * Resource property, across a line that vanishes and returns.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "support/ClockOverride.h"
#include "support/GroupCycles.h"
#include "support/HostSnapshots.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/groups/CPUProcessorGroup.h"
#include "system/linux/proc/ProcTimeConverter.h"

using boost::posix_time::minutes;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using nlohmann::json;
using System::Groups::CPUProcessorGroup;
using TestSupport::ClockOverride;
using TestSupport::LogCapture;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

namespace {

// Each scenario directory holds snapshots t0, t1, ..., each with its own proc/stat.
const std::filesystem::path FIXTURES = std::filesystem::path(DARNU_FIXTURES_DIR) / "groups" / "cpu";

// The host seams: 100 clock ticks per second (1 tick = 10 ms) and a kernel
// release chosen per case.
long HundredTicks() {
  return 100;
}

// Ties both seams to a scope: the tick-rate override is set on construction and cleared by passing
// nullptr on destruction, so later tests do not inherit it.
class HostSeams {
 public:
  explicit HostSeams(std::string release) : m_release(std::move(release)) {
    System::Proc::ProcTimeConverter::SetTickRateFunction(&HundredTicks);
  }
  ~HostSeams() { System::Proc::ProcTimeConverter::SetTickRateFunction(nullptr); }

 private:
  // Held as a member so the chosen kernel release stays in force for exactly the lifetime of the
  // seams.
  TestSupport::KernelRelease m_release;
};

// The old release is below 2.6.33, where the cases expect ten values without Guest_Nice; the new
// one gives eleven.
const char* const NEW_KERNEL = "6.1.0-18-amd64";
const char* const OLD_KERNEL = "2.6.32-754.el6.x86_64";

// Guest_Nice is last, so an old-kernel value vector of ten simply omits it.
const std::vector<std::string> METRIC_NAMES = {"Busy",  "Other", "User", "System", "Idle",      "Wait",
                                               "Steal", "Guest", "Nice", "Delta",  "Guest_Nice"};

// One record as the group serializes it; metric values in milliseconds, in
// the order of METRIC_NAMES (ten values for the old format, eleven for the
// new one).
json Record(const std::string& name, std::int64_t intervalMs, const std::vector<double>& ms,
            const GroupTest::Properties& properties) {
  return GroupTest::Record(name, intervalMs, GroupTest::Columns(METRIC_NAMES, ms), properties);
}
// Builds a record with Resource "cpu<n>"; new_data defaults to "true" because in a two-reading
// case every processor is first reported in the last cycle.
json Cpu(int processor, std::int64_t intervalMs, const std::vector<double>& ms, const std::string& newData = "true") {
  return Record("CPU_By_Processor", intervalMs, ms,
                {{"Resource", "cpu" + std::to_string(processor)}, {"new_data", newData}});
}
// Carries no Resource property, so the second test never collects it as a resource.
json Summary(std::int64_t intervalMs, const std::vector<double>& ms, const std::string& newData = "true") {
  return Record("CPU_Summary", intervalMs, ms, {{"new_data", newData}});
}

// Cycles of one group over snapshots of a scenario, one minute apart, the
// first at 10:00:00 UTC. A step names the snapshot directory ("t0", "t1",
// ...) whose proc/stat becomes the host's; an empty name removes the file.
// After each cycle the new-data flag is cleared, as the scheduler does
// within one hour, so that only new processors raise it.
struct Case {
  const char* reason;
  // Directory name under FIXTURES whose snapshots the steps pick.
  std::string scenario;
  // One cycle per entry; an empty entry leaves proc/stat absent for that cycle.
  std::vector<std::string> steps;
  // Passed as the group's resources flag; when false the cases expect only the summary record.
  bool resources;
  const char* release;
  // One answer per step, in order.
  std::vector<bool> results;        // DoCalculations of each cycle
  json lastCycle;                   // records of the last cycle
  std::vector<std::string> errors;  // every error line; "{stat}" stands for the stat file's path
  std::vector<std::string> warnings;
};

// Replaces every "{stat}" with the real path; the search restarts from the beginning after each
// replacement, so the path itself must not contain "{stat}".
std::vector<std::string> Substitute(const std::vector<std::string>& lines, const std::string& path) {
  std::vector<std::string> out;
  for (std::string line : lines) {
    for (std::size_t at; (at = line.find("{stat}")) != std::string::npos;) {
      // 6 is the length of "{stat}".
      line.replace(at, 6, path);
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(CPUProcessorGroup, TwoReadingFixtures) {
  const std::vector<Case> cases = {
      {"second cycle: one record per processor by number, then the summary of all",
       "four-processors",
       {"t0", "t1"},
       true,
       NEW_KERNEL,
       {true, true},
       {Cpu(0, 60000, {180, 10, 100, 70, 800, 20, 0, 0, 10, 1000, 0}),
        Cpu(1, 60000, {360, 20, 200, 140, 600, 40, 10, 10, 0, 1000, 0}),
        Cpu(2, 60000, {800, 70, 500, 230, 200, 0, 0, 0, 50, 1000, 20}),
        Cpu(3, 60000, {0, 0, 0, 0, 1000, 0, 0, 0, 0, 1000, 0}),
        Summary(60000, {1340, 100, 800, 440, 2600, 60, 10, 10, 60, 4000, 20})},
       {},
       {}},
      {"resources off: the summary only, and no processor counts as newly seen",
       "four-processors",
       {"t0", "t1"},
       false,
       NEW_KERNEL,
       {true, true},
       json::array({Summary(60000, {1340, 100, 800, 440, 2600, 60, 10, 10, 60, 4000, 20}, "false")}),
       {},
       {}},
      {"kernel before 2.6.33: nine columns, no Guest_Nice, busy and other without it",
       "four-processors",
       {"t0", "t1"},
       true,
       OLD_KERNEL,
       {true, true},
       {Cpu(0, 60000, {180, 10, 100, 70, 800, 20, 0, 0, 10, 1000}),
        Cpu(1, 60000, {360, 20, 200, 140, 600, 40, 10, 10, 0, 1000}),
        Cpu(2, 60000, {780, 50, 500, 230, 200, 0, 0, 0, 50, 980}), Cpu(3, 60000, {0, 0, 0, 0, 1000, 0, 0, 0, 0, 1000}),
        Summary(60000, {1320, 80, 800, 440, 2600, 60, 10, 10, 60, 3980})},
       {},
       {}},
      {"first cycle only stores its reading",
       "four-processors",
       {"t0"},
       true,
       NEW_KERNEL,
       {true},
       json::array(),
       {},
       {}},
      {"same reading twice: zero records per processor, no summary",
       "four-processors",
       {"t0", "t0"},
       true,
       NEW_KERNEL,
       {true, true},
       {Cpu(0, 60000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Cpu(1, 60000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        Cpu(2, 60000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Cpu(3, 60000, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
       {},
       {}},
      {"user wraps at 32 bits (10 ticks); iowait and a 64-bit steal going down add 0, not billions",
       "counter-goes-down",
       {"t0", "t1"},
       true,
       NEW_KERNEL,
       {true, true},
       {Cpu(0, 60000, {130, 0, 100, 30, 500, 0, 0, 0, 0, 630, 0}),
        Summary(60000, {130, 0, 100, 30, 500, 0, 0, 0, 0, 630, 0})},
       {},
       {}},
      {"a processor comes online: warning and nothing sent, one storing cycle, then records; only the new "
       "processor (and what follows it) is new data",
       "processor-count-change",
       {"t0", "t1", "t2", "t2", "t3"},
       true,
       NEW_KERNEL,
       {true, true, false, true, true},
       {Cpu(0, 60000, {10, 0, 10, 0, 90, 0, 0, 0, 0, 100, 0}, "false"),
        Cpu(1, 60000, {10, 0, 10, 0, 90, 0, 0, 0, 0, 100, 0}, "false"),
        Cpu(2, 60000, {10, 0, 10, 0, 90, 0, 0, 0, 0, 100, 0}, "true"),
        Summary(60000, {30, 0, 30, 0, 270, 0, 0, 0, 0, 300, 0}, "true")},
       {},
       {"CPU data mismatch. Number of processors has changed."}},
      {"cpu1's line is missing (offline below cpu3): no cpu1 record, its old difference is not repeated and "
       "the summary holds cpu0 and cpu2 only",
       "missing-line",
       {"t0", "t1", "t2"},
       true,
       NEW_KERNEL,
       {true, true, true},
       {Cpu(0, 60000, {30, 0, 30, 0, 70, 0, 0, 0, 0, 100, 0}, "false"),
        Cpu(2, 60000, {50, 0, 50, 0, 50, 0, 0, 0, 0, 100, 0}, "false"),
        Summary(60000, {80, 0, 80, 0, 120, 0, 0, 0, 0, 200, 0}, "false")},
       {"Unable to get cpu data for cpu1"},
       {}},
      {"a processor line too short to hold the columns is treated as missing",
       "short-line",
       {"t0", "t1"},
       true,
       NEW_KERNEL,
       {true, true},
       {Cpu(0, 60000, {20, 0, 20, 0, 80, 0, 0, 0, 0, 100, 0}), Summary(60000, {20, 0, 20, 0, 80, 0, 0, 0, 0, 100, 0})},
       {"Unable to get cpu data for cpu1. Reason: 5 values where 10 were expected"},
       {}},
      {"unreadable stat file: nothing sent, readings kept, the next difference spans both minutes",
       "four-processors",
       {"t0", "", "t1"},
       false,
       NEW_KERNEL,
       {true, false, true},
       json::array({Summary(120000, {1340, 100, 800, 440, 2600, 60, 10, 10, 60, 4000, 20}, "false")}),
       {"Unable to read proc file: {stat}. Reason: Unable to open proc file {stat}"},
       {}},
  };

  // Every object is rebuilt inside the loop, so no reading, log line or seam carries from one case
  // to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir root;
    const std::filesystem::path stat = root.path() / "proc" / "stat";
    std::filesystem::create_directories(stat.parent_path());
    // Set before the group is built; the group's path is resolved under this prefix.
    ScopedEnv prefix("XKT_FS_PREFIX", root.str());
    HostSeams seams(c.release);
    ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
    // Captures from warning upwards; errors and warnings are compared separately below.
    LogCapture log(Common::Logging::warning);

    // The factory's constructor, so the file-system prefix is honoured.
    CPUProcessorGroup group(seconds(60), "CPU", "metrics", c.resources);
    std::vector<bool> results;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Step i runs at 10:00 + i minutes, which gives the 60000 ms intervals of consecutive
      // readings.
      clock.Set(time_from_string("2024-03-05 10:00:00") + minutes(static_cast<long>(i)));
      // Removed first because copy_file fails on an existing target without an overwrite option;
      // an empty step thus leaves no file at all.
      std::filesystem::remove(stat);
      if (!c.steps[i].empty()) {
        std::filesystem::copy_file(FIXTURES / c.scenario / c.steps[i] / "proc" / "stat", stat);
      }
      group.GatherStatistics();
      results.push_back(group.DoCalculations());
      // Not cleared after the last step, so the last records show what that cycle found new.
      if (i + 1 < c.steps.size()) {
        group.SetNewData(false);
      }
    }
    EXPECT_EQ(results, c.results);
    json records = json::array();
    group.Serialize(records);
    // dump(1) prints the actual records on a mismatch, for comparison with the expected JSON.
    EXPECT_EQ(records, c.lastCycle) << records.dump(1);
    // Compared as whole ordered lists, so any extra or missing line fails the case.
    EXPECT_EQ(log.Texts(Common::Logging::error), Substitute(c.errors, stat.string()));
    EXPECT_EQ(log.Texts(Common::Logging::warning), c.warnings);
  }
}

TEST(CPUProcessorGroup, ProcessorRecordsResumeOneCycleAfterItsLineReturns) {
  // cpu1 disappears in the third reading (cpu3 keeps the count) and returns
  // in the fourth, which only stores its reading again: no difference ever
  // spans the reading that was missing.
  HostSeams seams(NEW_KERNEL);
  TempDir root;
  // Written empty here and overwritten before every cycle; with no prefix set, the group reads
  // only this path.
  const auto stat = root.Write("stat", "");
  ClockOverride clock(time_from_string("2024-03-05 10:00:00"));
  LogCapture log(Common::Logging::warning);
  CPUProcessorGroup group(stat.string(), seconds(60), "CPU", "metrics", true);

  auto cycle = [&](const std::string& snapshot) {
    // The clock advances before each cycle, so the first cycle runs at 10:01 and every later one a
    // minute apart.
    clock.Advance(minutes(1));
    std::filesystem::copy_file(FIXTURES / "missing-line" / snapshot / "proc" / "stat", stat,
                               std::filesystem::copy_options::overwrite_existing);
    group.GatherStatistics();
    EXPECT_TRUE(group.DoCalculations());
    std::vector<std::string> resources;
    // The second member of each metrics entry holds a properties list; only records carrying a
    // Resource property contribute.
    for (const auto& record : group.GetMetrics()) {
      for (const auto& property : record.second.second) {
        if (property.m_name == "Resource") {
          resources.push_back(property.m_value);
        }
      }
    }
    return resources;
  };
  EXPECT_EQ(cycle("t0"), std::vector<std::string>{});
  EXPECT_EQ(cycle("t1"), (std::vector<std::string>{"cpu0", "cpu1", "cpu2"}));
  EXPECT_EQ(cycle("t2"), (std::vector<std::string>{"cpu0", "cpu2"}));
  // The first t3 cycle only stores cpu1's fresh reading, so its record returns one cycle later
  // with a difference of t3 against t3.
  EXPECT_EQ(cycle("t3"), (std::vector<std::string>{"cpu0", "cpu2"}));  // cpu1 is back: stored only
  EXPECT_EQ(cycle("t3"), (std::vector<std::string>{"cpu0", "cpu1", "cpu2"}));
}
