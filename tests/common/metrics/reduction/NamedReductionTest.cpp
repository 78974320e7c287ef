/*
 * Tests NamedReduction, which gives each record the name of the first configured workload whose
 * conditions it meets, or "<Other>". It appends that name as a Workload property and merges
 * records of the same workload. Workloads are parsed from JSON into NamedWorkloadConfig, stored
 * with SetNamedReductions and turned into conditions by PreParseNamedReductions before Reduce
 * runs. A condition holds when the property it names contains the text, case-sensitively, and a
 * workload's conditions combine with OR. When the collect flag is set, Reduce also maps each
 * process ID to its workload name for the current cycle.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/Config/Collection/WorkloadConfig.h"
#include "common/metrics/RecordJson.h"
#include "common/metrics/reduction/NamedReduction.h"
#include "support/ErrorOf.h"
#include "support/LogCapture.h"

using Common::Config::Collection::NamedWorkloadConfig;
using Common::Metrics::MetricMessage;
using Common::Metrics::MetricMessageList;
using Common::Metrics::PropertyList;
using Common::Metrics::Reduction::NamedReduction;
using Common::Metrics::Reduction::NamedReductionType;
using TestSupport::ErrorOf;
using TestSupport::LogCapture;
using TestSupport::Record;
using TestSupport::ToJson;

namespace {

using Conditions = std::vector<std::pair<std::string, std::string>>;

// A named workload as the settings would read it.
NamedWorkloadConfig Workload(const std::string& name, const Conditions& conditions) {
  // Each condition pair becomes one entry of the OR array, the shape config.Parse reads.
  nlohmann::json entry = {{"Name", name}, {"OR", nlohmann::json::array()}};
  for (const auto& [condition, contains] : conditions) {
    entry["OR"].push_back({{"Condition", condition}, {"Contains", contains}});
  }
  NamedWorkloadConfig config;
  config.Parse(entry);
  return config;
}

NamedReduction Make(const std::vector<NamedWorkloadConfig>& workloads, bool collect = true) {
  NamedReduction reduction;
  reduction.SetNamedReductions(workloads);
  // Reduce matches only against what this call prepared, as UnsupportedConditionWords shows when
  // preparation stops partway.
  reduction.PreParseNamedReductions();
  reduction.SetCollectRawRecordWorkloadNames(collect);
  return reduction;
}

MetricMessage Proc(const std::string& pid, const std::string& command, const std::string& login,
                   std::uint64_t user = 1) {
  // The sort value equals User, so a merged record's expected sort value shows the same sum.
  return Record({{"User", user}}, {{"PID", pid}, {"Command", command}, {"Login", login}, {"new_data", "false"}},
                static_cast<double>(user));
}

// The record as it comes out of the reduction: with its workload appended.
MetricMessage Named(MetricMessage record, const std::string& workload) {
  // Workload goes after all existing properties.
  record.second.second.emplace_back("Workload", workload);
  return record;
}

const NamedWorkloadConfig WEB = Workload("web", {{"Command", "nginx"}});
const NamedWorkloadConfig DB = Workload("db", {{"Command", "mysql"}});

}  // namespace

TEST(NamedReduction, Tables) {
  using T = NamedReductionType;
  // The configuration word "User" maps to the Login type, and FullCommand reads the property
  // written with an underscore.
  EXPECT_EQ(Common::Metrics::Reduction::AllNamedReductionTypes,
            (std::array<T, 3>{T::Command, T::Login, T::FullCommand}));
  EXPECT_EQ(Common::Metrics::Reduction::NamedReductionTypeToPropertyName,
            (std::map<T, std::string>{{T::Command, "Command"}, {T::Login, "Login"}, {T::FullCommand, "Full_Command"}}));
  EXPECT_EQ(Common::Metrics::Reduction::ConfigurationNameToNamedReductionType,
            (std::map<std::string, T>{{"Command", T::Command}, {"User", T::Login}, {"Full_Command", T::FullCommand}}));
}

TEST(NamedReduction, Reduce) {
  struct Case {
    const char* reason;
    std::vector<NamedWorkloadConfig> workloads;
    MetricMessageList input;
    MetricMessageList expected;
  };
  // First case: the two records whose Command contains WEB's text merge into User 1 + 2 = 3 with
  // sort value 3 and the first one's properties. The expected order <Other>, db, web matches
  // byte-wise order of the names, '<' being below lower-case letters.
  const std::vector<Case> cases = {
      {"web and db: <Other>, db, web, each with its Workload property",
       {WEB, DB},
       {Proc("10", "nginx", "www", 1), Proc("11", "nginx-worker", "www", 2), Proc("20", "mysqld", "mysql", 4),
        Proc("30", "bash", "root", 8)},
       {Named(Proc("30", "bash", "root", 8), "<Other>"), Named(Proc("20", "mysqld", "mysql", 4), "db"),
        Named(Record({{"User", std::uint64_t{3}}},
                     {{"PID", "10"}, {"Command", "nginx"}, {"Login", "www"}, {"new_data", "false"}}, 3),
              "web")}},
      {"a record matching two workloads goes to the one configured first",
       {Workload("second", {{"Command", "ngi"}}), WEB},
       {Proc("10", "nginx", "www")},
       {Named(Proc("10", "nginx", "www"), "second")}},
      {"matching is case-sensitive",
       {Workload("web", {{"Command", "Nginx"}})},
       {Proc("10", "nginx", "www")},
       {Named(Proc("10", "nginx", "www"), "<Other>")}},
      {"User tests Login; a record without Login has the empty value, which a text does not match",
       {Workload("admins", {{"User", "root"}})},
       {Proc("1", "init", "root"), Record({}, {{"PID", "2"}, {"Command", "root"}, {"new_data", "false"}})},
       {Named(Record({}, {{"PID", "2"}, {"Command", "root"}, {"new_data", "false"}}), "<Other>"),
        Named(Proc("1", "init", "root"), "admins")}},
      {"Full_Command tests Full_Command; conditions of one workload combine with OR",
       {Workload("java", {{"Command", "nomatch"}, {"Full_Command", "-jar app"}})},
       {Record({}, {{"PID", "3"}, {"Full_Command", "java -jar app.jar"}, {"new_data", "false"}})},
       {Named(Record({}, {{"PID", "3"}, {"Full_Command", "java -jar app.jar"}, {"new_data", "false"}}), "java")}},
      {"an empty contains text matches every record, even one without the field; <Other> stays absent",
       {WEB, Workload("rest", {{"User", ""}})},
       {Proc("10", "nginx", "www", 1), Record({{"User", std::uint64_t{2}}}, {{"PID", "11"}, {"new_data", "false"}}, 2),
        Proc("12", "bash", "root", 4)},
       {Named(Record({{"User", std::uint64_t{6}}}, {{"PID", "11"}, {"new_data", "false"}}, 6), "rest"),
        Named(Proc("10", "nginx", "www", 1), "web")}},
      {"an empty list gives an empty list", {WEB}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    NamedReduction reduction = Make(c.workloads);
    MetricMessageList list = c.input;
    // In the empty-text case both records that miss WEB land in rest and sum User 2 + 4 = 6. They
    // keep only the first one's properties, so no Command or Login is added and no <Other> record
    // appears.
    reduction.Reduce(list);
    EXPECT_EQ(ToJson(list), ToJson(c.expected));
  }
}

TEST(NamedReduction, UnsupportedConditionWords) {
  // Only the configuration words Command, User and Full_Command are accepted, in exact case;
  // "Login" is a property name, not a word.
  for (const std::string word : {"Login", "command", "PID"}) {
    SCOPED_TRACE(word);
    NamedReduction reduction;
    reduction.SetNamedReductions({WEB, Workload("bad", {{word, "x"}}), DB});
    EXPECT_EQ(reduction.GetNamedReductions().size(), 3u);
    // All three workloads are stored, but preparation throws at the second, so WEB is prepared and
    // DB is not; the record DB would match goes to <Other>.
    EXPECT_EQ(ErrorOf([&] { reduction.PreParseNamedReductions(); }), "Unsupported reduction field: " + word);
    // The workloads before the bad one stay prepared.
    MetricMessageList list = {Proc("10", "nginx", "www"), Proc("20", "mysqld", "mysql")};
    reduction.Reduce(list);
    EXPECT_EQ(ToJson(list), ToJson(MetricMessageList{Named(Proc("20", "mysqld", "mysql"), "<Other>"),
                                                     Named(Proc("10", "nginx", "www"), "web")}));
  }
}

TEST(NamedReduction, WorkloadNamesByProcessId) {
  NamedReduction reduction = Make({WEB, DB});
  EXPECT_TRUE(reduction.GetCollectRawRecordWorkloadNames());
  LogCapture capture(Common::Logging::debug);
  // The same id twice in one cycle: the first workload name stays.
  MetricMessageList list = {Proc("10", "nginx", "www"), Proc("10", "mysqld", "mysql"), Proc("30", "bash", "root"),
                            Record({}, {{"Command", "nginx"}, {"new_data", "false"}})};
  // With the flag on, an id seen twice keeps its first workload name, though both names are logged
  // as cached.
  reduction.Reduce(list);
  EXPECT_EQ(reduction.GetWorkloadNameForPID("10"), "web");
  EXPECT_EQ(reduction.GetWorkloadNameForPID("30"), "<Other>");
  EXPECT_EQ(reduction.GetWorkloadNameForPID("99"), "");
  EXPECT_EQ(capture.Count(Common::Logging::debug, "Caching workload name web for process ID 10"), 1u);
  EXPECT_EQ(capture.Count(Common::Logging::debug, "Caching workload name db for process ID 10"), 1u);
  // Detail lines print Command, Login and Full_Command after c:, l: and f:; a record without Login
  // prints an empty value and is still matched.
  EXPECT_TRUE(capture.Contains(Common::Logging::debug, "web for c: nginx l: www f: "));
  EXPECT_TRUE(capture.Contains(Common::Logging::debug, "web for c: nginx l:  f: "));

  // Each Reduce describes its own cycle: an empty one empties the map.
  MetricMessageList empty;
  reduction.Reduce(empty);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(reduction.GetWorkloadNameForPID("10"), "");

  // With the flag off nothing is cached.
  NamedReduction off = Make({WEB}, false);
  list = {Proc("10", "nginx", "www")};
  off.Reduce(list);
  EXPECT_EQ(off.GetWorkloadNameForPID("10"), "");
}

TEST(NamedReduction, DebugLinesOnlyAtDebug) {
  LogCapture capture(Common::Logging::info);
  NamedReduction reduction = Make({WEB});
  MetricMessageList list = {Proc("10", "nginx", "www"), Proc("11", "bash", "root")};
  reduction.Reduce(list);
  // LogProcessDetails is also called directly; at info level it writes nothing either.
  Common::Metrics::Reduction::LogProcessDetails(list[0].second.second, "x");
  EXPECT_TRUE(capture.AllTexts().empty());
}

TEST(NamedReduction, Errors) {
  // No named workloads (an empty "NamedWorkloads" array): every cycle fails
  // and the list is left as it was.
  NamedReduction none = Make({});
  MetricMessageList list = {Proc("10", "nginx", "www")};
  const MetricMessageList before = list;
  for (int cycle = 0; cycle < 2; ++cycle) {
    // The same error comes on every call, and the list is untouched each time.
    EXPECT_EQ(ErrorOf([&] { none.Reduce(list); }), "Cannot reduce data. Reduction properties are not specified.");
    EXPECT_EQ(ToJson(list), ToJson(before));
  }

  // A failed merge: the list keeps its records, those handled so far with
  // their Workload property, and the ids cached so far stay.
  NamedReduction reduction = Make({WEB});
  list = {Proc("10", "nginx", "www"),
          Record({{"User", 1.0}}, {{"PID", "11"}, {"Command", "nginx"}, {"new_data", "false"}}),
          Proc("12", "nginx", "www")};
  // Records 10 and 11 both match WEB; 11's User is a double against 10's unsigned integer, so the
  // merge throws.
  EXPECT_EQ(ErrorOf([&] { reduction.Reduce(list); }), "Metric type mismatch.");
  const MetricMessageList after = {
      Named(Proc("10", "nginx", "www"), "web"),
      Named(Record({{"User", 1.0}}, {{"PID", "11"}, {"Command", "nginx"}, {"new_data", "false"}}), "web"),
      Proc("12", "nginx", "www")};
  // Workload is appended and the id cached before the merge, so record 11 has both. Record 12,
  // never reached, has neither.
  EXPECT_EQ(ToJson(list), ToJson(after));
  EXPECT_EQ(reduction.GetWorkloadNameForPID("11"), "web");
  EXPECT_EQ(reduction.GetWorkloadNameForPID("12"), "");
}

TEST(NamedReduction, Matching) {
  NamedReduction reduction;
  // Command appears twice and CheckValue uses the first; Login is absent, so its value is the
  // empty text.
  reduction.SetPropertyValues({{"Command", "nginx"}, {"Command", "second"}, {"Full_Command", "/usr/sbin/nginx -g"}});
  using T = NamedReductionType;
  struct Case {
    const char* reason;
    T type;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"substring", T::Command, "gin", true},
      {"the first property of the name is the one used", T::Command, "second", false},
      {"empty text matches the empty value", T::Login, "", true},
      {"text against the empty value", T::Login, "r", false},
      {"no trimming", T::Command, "nginx ", false},
      {"no wildcards", T::FullCommand, "nginx*", false},
      {"blanks inside", T::FullCommand, "nginx -g", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(reduction.CheckValue(c.type, c.text), c.matches);
  }
  // An empty condition list matches nothing; a non-empty one matches when any condition does,
  // case-sensitively.
  EXPECT_FALSE(reduction.CheckContainsList({}));
  EXPECT_TRUE(reduction.CheckContainsList({{T::Login, "x"}, {T::Command, "ngi"}}));
  EXPECT_FALSE(reduction.CheckContainsList({{T::Login, "x"}, {T::Command, "Ngi"}}));
}
