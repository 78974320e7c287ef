// The process data settings read from the "Process_Data" group entry. The
// error texts are checked where the configuration step logs them
// (ConfigurationDocumentTest); here: the values kept and the log lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Config/Collection/ProcessDataConfig.h"
#include "support/LogCapture.h"

namespace {

using Common::Config::Collection::ProcessDataConfig;
using Common::Config::Collection::SortType;
using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::info;
using Common::Metrics::Reduction::ReductionType;
using nlohmann::json;
using TestSupport::LogCapture;

// Builds a group entry with the fixed GroupName and CollectionIntervalMS keys, then merges
// `settings` over them with update, so a key given here replaces the default one. For example,
// Entry({{"Config", "mem,5"}}) holds three keys.
json Entry(json settings) {
  json entry = {{"GroupName", "Process_Data"}, {"CollectionIntervalMS", 60000}};
  entry.update(settings);
  return entry;
}

// A config that was never parsed must log exactly eight lines at the level passed to Log. The two
// thresholds print with six decimals even though neither has a getter checked above.
TEST(ProcessDataConfig, DefaultsAndTheirLogLines) {
  const ProcessDataConfig config;
  EXPECT_EQ(config.GetSortMethod(), SortType::None);
  EXPECT_EQ(config.GetMaxResults(), 0u);
  EXPECT_FALSE(config.GetCollectFullCommand());
  EXPECT_FALSE(config.GetReduceProcessDataByCpu());
  EXPECT_FALSE(config.GetReduceProcessDataByRss());
  EXPECT_EQ(config.GetWorkloadType(), ReductionType::None);
  EXPECT_TRUE(config.GetNamedWorkloadConfiguration().empty());

  LogCapture capture(info);
  config.Log(info);
  EXPECT_EQ(capture.AllTexts(), (std::vector<std::string>{
                                    "ProcessDataConfig - Sort type: None",
                                    "ProcessDataConfig - Max Results: 0",
                                    "ProcessDataConfig - FullCmd: false",
                                    "ProcessDataConfig - ReductionCpu: false",
                                    "ProcessDataConfig - ReductionRss: false",
                                    "ProcessDataConfig - ReductionCpuValue: 0.000000",
                                    "ProcessDataConfig - ReductionRssValue: 0.000000",
                                    "ProcessDataConfig - Workloads: None",
                                }));
}

TEST(ProcessDataConfig, SortMethodAndMaximum) {
  struct Case {
    json config;  // null: no "Config" key
    SortType sort;
    std::uint64_t max;
    const char* why;
  };
  // Per the expected values, the text is split at commas, with a run of commas counted as one
  // separator. Only exactly two parts set both fields. The method part matches only "mem" or "cpu"
  // in that case, and anything else gives None. The count comes from the leading digits, so
  // "12abc" gives 12 and "abc" gives 0.
  const Case cases[] = {
      {"mem,25", SortType::TotalMemoryUsed, 25, "memory ranking"},
      {"cpu,10", SortType::TotalCPUTime, 10, "CPU ranking"},
      {"CPU,10", SortType::None, 10, "method is case-sensitive, count still read"},
      {"cpu", SortType::None, 0, "one part"},
      {"cpu,10,5", SortType::None, 0, "three parts"},
      {"cpu,,10", SortType::TotalCPUTime, 10, "a run of commas is one separator"},
      {"cpu,abc", SortType::TotalCPUTime, 0, "no digits read as 0"},
      {"mem,12abc", SortType::TotalMemoryUsed, 12, "reading stops at the first non-digit"},
      {",cpu", SortType::None, 0, "leading comma gives an empty first part"},
      {"", SortType::None, 0, "empty text"},
      {nullptr, SortType::None, 0, "no Config key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ProcessDataConfig config;
    // Non-default values are set first so that a Parse leaving the fields untouched would fail.
    // The null-Config case must give None and 0, not TotalCPUTime and 99.
    config.SetSortMethod(SortType::TotalCPUTime);  // set anew by every Parse
    config.SetMaxResults(99);
    config.Parse(c.config.is_null() ? Entry(json::object()) : Entry({{"Config", c.config}}));
    EXPECT_EQ(config.GetSortMethod(), c.sort);
    EXPECT_EQ(config.GetMaxResults(), c.max);
  }
}

TEST(ProcessDataConfig, FlagsAreTrueOnlyForTrueInAnyCase) {
  struct Case {
    std::string text;
    bool on;
  };
  // Only "true", in any letter case, switches a flag on. "yes", "1", an empty text and "true "
  // with a trailing space all leave it off.
  const Case cases[] = {{"TRUE", true}, {"True", true}, {"true", true},  {"yes", false},
                        {"1", false},   {"", false},    {"true ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    ProcessDataConfig config;
    // One text goes into all three flag keys, so each case checks the three parsers together.
    config.Parse(Entry({{"FullCmd", c.text}, {"ReductionCpu", c.text}, {"ReductionRss", c.text}}));
    EXPECT_EQ(config.GetCollectFullCommand(), c.on);
    EXPECT_EQ(config.GetReduceProcessDataByCpu(), c.on);
    EXPECT_EQ(config.GetReduceProcessDataByRss(), c.on);
  }
}

TEST(ProcessDataConfig, ThresholdsAreReadOnlyWhileTheirReductionIsOn) {
  ProcessDataConfig config;
  // Both reductions are off here. Neither threshold is read, so a non-numeric text causes no error
  // and both stay 0.
  config.Parse(Entry({{"ReductionCpuValue", 99999}, {"ReductionRssValue", "not even a number"}}));
  EXPECT_EQ(config.GetReduceProcessDataByCpuValue(), 0.0) << "ignored while the CPU reduction is off";
  EXPECT_EQ(config.GetReduceProcessDataByRssValue(), 0.0);

  config.Parse(Entry({{"ReductionCpu", "true"},
                      {"ReductionCpuValue", 3600},
                      {"ReductionRss", "true"},
                      {"ReductionRssValue", 131072}}));
  EXPECT_EQ(config.GetReduceProcessDataByCpuValue(), 3600.0);
  EXPECT_EQ(config.GetReduceProcessDataByRssValue(), 131072.0);

  // The flags stay on from the previous parse, so the values are read.
  config.Parse(Entry({{"ReductionCpuValue", 2.5}, {"ReductionRssValue", 5000u}}));
  EXPECT_EQ(config.GetReduceProcessDataByCpuValue(), 2.5);
  EXPECT_EQ(config.GetReduceProcessDataByRssValue(), 5000.0);
}

TEST(ProcessDataConfig, RangeErrorTurnsBothReductionsOff) {
  // 3600 is accepted further up, while 3600.5 lies just above and -1 below the accepted CPU range.
  // Each makes Parse throw runtime_error.
  for (const json& value : {json(3600.5), json(-1)}) {
    ProcessDataConfig config;
    EXPECT_THROW(
        config.Parse(Entry({{"ReductionCpu", "true"}, {"ReductionRss", "true"}, {"ReductionCpuValue", value}})),
        std::runtime_error)
        << value;
    // Only the CPU value was out of range, yet the failed parse must leave the RSS reduction off
    // as well.
    EXPECT_FALSE(config.GetReduceProcessDataByCpu());
    EXPECT_FALSE(config.GetReduceProcessDataByRss());
  }
}

TEST(ProcessDataConfig, WorkloadTypes) {
  // Captures from debug upwards, so the error line for the unknown workload text is recorded too.
  LogCapture capture(debug);
  ProcessDataConfig config;
  config.Parse(Entry({{"Workloads", "Process_Group"}}));
  EXPECT_EQ(config.GetWorkloadType(), ReductionType::Process_Group);
  config.Parse(Entry(json::object()));
  EXPECT_EQ(config.GetWorkloadType(), ReductionType::Process_Group) << "absent key keeps the earlier type";

  config.Parse(Entry({{"Workloads", "advanced"}}));
  // An unknown text does not keep the earlier Process_Group type. It resets the type to None and
  // logs one error line.
  EXPECT_EQ(config.GetWorkloadType(), ReductionType::None) << "texts are case-sensitive";
  EXPECT_EQ(capture.Texts(error), std::vector<std::string>{"Unknown reduction setting: advanced"});

  config.Parse(Entry({{"Workloads", "User"}, {"NamedWorkloads", json::array({{{"Name", "web"}}})}}));
  EXPECT_EQ(config.GetWorkloadType(), ReductionType::User);
  // NamedWorkloads is present but ignored, because the type is User.
  EXPECT_TRUE(config.GetNamedWorkloadConfiguration().empty()) << "named workloads only read for Advanced";
}

TEST(ProcessDataConfig, NamedWorkloadsInOrderWithTheirLogLines) {
  // "web" gives its conditions as an array. "db" gives an object whose member "first" holds the
  // condition, with Contains written before Condition, so key order must not matter.
  const json named = json::array({
      {{"Name", "web"},
       {"OR", json::array({{{"Condition", "Command"}, {"Contains", "nginx"}},
                           {{"Condition", "Full_Command"}, {"Contains", ""}}})}},
      {{"Name", "db"}, {"OR", {{"first", {{"Contains", "postgres"}, {"Condition", "User"}}}}}},
  });
  ProcessDataConfig config;
  config.Parse(Entry({{"Workloads", "Advanced"}, {"NamedWorkloads", named}}));
  const auto& workloads = config.GetNamedWorkloadConfiguration();
  ASSERT_EQ(workloads.size(), 2u);
  EXPECT_EQ(workloads[0].GetName(), "web");
  using Conditions = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(workloads[0].GetWorkloadOperationConfiguration().GetConditions(),
            (Conditions{{"Command", "nginx"}, {"Full_Command", ""}}));
  EXPECT_EQ(workloads[1].GetName(), "db");
  EXPECT_EQ(workloads[1].GetWorkloadOperationConfiguration().GetConditions(), (Conditions{{"User", "postgres"}}))
      << "an object's member values are walked too";

  LogCapture capture(debug);
  config.Log(debug);
  const auto lines = capture.AllTexts();
  // 15 = the 8 fixed lines seen in the defaults test + 4 for web (name, operation, two conditions)
  // + 3 for db (name, operation, one condition).
  ASSERT_EQ(lines.size(), 15u);
  // Lines from index 8 onwards are the workload lines; entries are numbered from 1 within each
  // workload.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 8, lines.end()),
            (std::vector<std::string>{
                "ProcessDataConfig - Workloads - Named Workload: web",
                "ProcessDataConfig - Workloads - Named Workload - Operation: OR",
                "ProcessDataConfig - Workloads - Named Workload - Entry: 1 - Condition: Command Contains: nginx",
                "ProcessDataConfig - Workloads - Named Workload - Entry: 2 - Condition: Full_Command Contains: ",
                "ProcessDataConfig - Workloads - Named Workload: db",
                "ProcessDataConfig - Workloads - Named Workload - Operation: OR",
                "ProcessDataConfig - Workloads - Named Workload - Entry: 1 - Condition: User Contains: postgres",
            }));
  // Index 7 is the last fixed line, which names the workload type before the named entries follow.
  EXPECT_EQ(lines[7], "ProcessDataConfig - Workloads: Advanced");

  // An empty list under Advanced replaces the two earlier workloads instead of keeping them.
  config.Parse(Entry({{"Workloads", "Advanced"}, {"NamedWorkloads", json::array()}}));
  EXPECT_TRUE(config.GetNamedWorkloadConfiguration().empty()) << "an empty list is accepted";
}

TEST(ProcessDataConfig, ParseLogsWhatItRead) {
  LogCapture capture(debug);
  ProcessDataConfig config;
  config.Parse(Entry({{"Config", "mem,5"},
                      {"FullCmd", "TRUE"},
                      {"ReductionCpu", "true"},
                      {"ReductionCpuValue", 5},
                      {"Workloads", "Command"}}));
  // Debug lines follow the order the keys are read. FullCmd "TRUE" is logged as "true", and the
  // threshold prints with six decimals. ReductionRss is absent, so no line appears for it or for
  // its value.
  EXPECT_EQ(capture.Texts(debug), (std::vector<std::string>{
                                      "Process_Data configuration parse - Sort Type: mem",
                                      "Process_Data configuration parse - Max Entries: 5",
                                      "Process_Data configuration parse - FullCmd: true",
                                      "Process_Data configuration parse - ReductionCpu: true",
                                      "Process_Data configuration parse - ReductionCpuValue: 5.000000",
                                      "Process_Data configuration parse - Workloads: Command",
                                  }));
}

}  // namespace
