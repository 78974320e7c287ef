/*
 * Checks the workload conversion of process records. Make sets up a Workload with the unused
 * property and metric names that every test here uses. GetResourceName builds an identifier from
 * the configured resource properties, and Convert turns each input record into one named Workload.
 * Convert drops the unused properties and metrics, appends a Resource property and rewrites
 * new_data to say whether this Workload object has seen that identifier before, across calls. A
 * failure either aborts the whole conversion with an exception message, which ErrorOf returns as
 * text, or leaves out only a record that cannot be named, with a debug line that LogCapture
 * collects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/metrics/RecordJson.h"
#include "common/metrics/workload/Workload.h"
#include "support/ErrorOf.h"
#include "support/LogCapture.h"

using Common::Metrics::MetricMessage;
using Common::Metrics::MetricMessageList;
using Common::Metrics::PropertyList;
using Common::Metrics::Workload::Workload;
using TestSupport::ErrorOf;
using TestSupport::LogCapture;
using TestSupport::Record;
using TestSupport::ToJson;

namespace {

// Configured as the process data group configures it.
Workload Make(const std::vector<std::string>& resourceProperties) {
  Workload workload;
  workload.SetName("Workload");
  // Each property named here is removed from every converted record, repeats included, even when
  // it also serves as a resource property.
  workload.SetUnusedPropertyNames(
      {"Start_Time", "Command", "Full_Command", "Login", "ID", "PID", "PPID", "GID", "CID", "Workload"});
  // The listed totals are dropped, while metrics such as User and Count in the Convert test pass
  // through.
  workload.SetUnusedMetricNames(
      {"Elapsed_Total", "User_Total", "System_Total", "PIO_Total", "Reads_Total", "Writes_Total"});
  workload.SetResourceNameProperties(resourceProperties);
  return workload;
}

}  // namespace

TEST(Workload, ResourceName) {
  // One table row holds the resource properties to configure, the record's properties, and the
  // expected name or exception text.
  struct Case {
    const char* reason;
    std::vector<std::string> resourceProperties;
    PropertyList properties;
    std::string name;
    std::string error;
  };
  // The rows trace these rules. Command and PID with sshd and 1234 join as sshd-1234 in configured
  // order, not record order. An empty first value adds no separator, but an empty last value still
  // leaves the trailing -. <Other> or <Completed> in any position replaces the whole name. With no
  // resource properties the name is empty and nothing is thrown.
  const std::vector<Case> cases = {
      {"values joined with -", {"Command", "PID"}, {{"PID", "1234"}, {"Command", "sshd"}}, "sshd-1234", ""},
      {"an empty value at the front adds no -", {"Command", "PID"}, {{"Command", ""}, {"PID", "1234"}}, "1234", ""},
      {"an empty value at the end leaves the -", {"Command", "PID"}, {{"Command", "sshd"}, {"PID", ""}}, "sshd-", ""},
      {"<Other> stands alone", {"Command", "PID"}, {{"Command", "<Other>"}, {"PID", "-1"}}, "<Other>", ""},
      {"<Other> later drops what was built", {"Command", "PID"}, {{"Command", "a"}, {"PID", "<Other>"}}, "<Other>", ""},
      {"<Completed> stands alone", {"Command", "PID"}, {{"Command", "<Completed>"}, {"PID", "-2"}}, "<Completed>", ""},
      {"the first property of a name is used", {"Login"}, {{"Login", "root"}, {"Login", "x"}}, "root", ""},
      {"no resource properties", {}, {{"Login", "root"}}, "", ""},
      {"<Multi> cannot name a workload",
       {"Login"},
       {{"Login", "<Multi>"}},
       "",
       "Multi field cannot be used in workload identifiers"},
      {"a missing property", {"Command", "PID"}, {{"Command", "sshd"}}, "", "Workload name field was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const Workload workload = Make(c.resourceProperties);
    EXPECT_EQ(workload.GetResourceNameProperties(), c.resourceProperties);
    std::string name;
    // name is assigned only when GetResourceName returns, so every row that expects an error also
    // expects name to stay empty.
    EXPECT_EQ(ErrorOf([&] { name = workload.GetResourceName(c.properties); }), c.error);
    EXPECT_EQ(name, c.name);
  }
}

TEST(Workload, Convert) {
  // One Workload serves every Convert call below, so identifiers seen earlier make later records
  // not new.
  Workload workload = Make({"Command", "PID"});
  LogCapture capture(Common::Logging::debug);
  const MetricMessageList input = {
      Record({{"User", 10.0}, {"User_Total", 99.0}, {"Count", std::uint64_t{3}}, {"Reads_Total", std::uint64_t{1}}},
             {{"PID", "1234"},
              {"Command", "sshd"},
              {"Login", "root"},
              {"new_data", "false"},
              {"Login", "again"},
              {"Extra", "kept"}},
             7.5, "Process_Data", boost::posix_time::seconds(30)),
      Record({{"User", 1.0}}, {{"Command", "<Other>"}, {"PID", "-1"}, {"new_data", "true"}}, 0.5),
      // The same resource again in the same list: only the first is new.
      Record({{"User", 2.0}}, {{"Command", "sshd"}, {"PID", "1234"}, {"new_data", "true"}}, 1),
  };
  // PID, Command, both Login entries and the listed totals are gone. Extra keeps its place after
  // new_data, Resource is appended last, the record name becomes Workload, and the other numeric
  // and duration arguments carry over unchanged. new_data becomes true, true, false by first
  // appearance of sshd-1234 and <Other>, whatever the input said.
  const MetricMessageList expected = {
      Record({{"User", 10.0}, {"Count", std::uint64_t{3}}},
             {{"new_data", "true"}, {"Extra", "kept"}, {"Resource", "sshd-1234"}}, 7.5, "Workload",
             boost::posix_time::seconds(30)),
      Record({{"User", 1.0}}, {{"new_data", "true"}, {"Resource", "<Other>"}}, 0.5, "Workload"),
      Record({{"User", 2.0}}, {{"new_data", "false"}, {"Resource", "sshd-1234"}}, 1, "Workload"),
  };
  // The list is copied before conversion so the second check shows that Convert leaves its input
  // untouched.
  const MetricMessageList original = input;
  EXPECT_EQ(ToJson(workload.Convert(input)), ToJson(expected));
  EXPECT_EQ(ToJson(input), ToJson(original));

  const auto debug = capture.Texts(Common::Logging::debug);
  // The first record carries Login twice, and each removal logs its own line.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "workload processing - removing property: Login"), 2);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "workload processing - removing metric: User_Total"), 1);
  // The repeated sshd-1234 record logs no second new-resource line.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "New workload resource found: sshd-1234"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "New workload resource found: <Other>"), 1);

  // Next cycle: every workload is known, whatever the record says.
  const MetricMessageList next = {
      Record({}, {{"Command", "<Other>"}, {"PID", "-1"}, {"new_data", "true"}}),
      Record({}, {{"Command", "cron"}, {"PID", "1"}, {"new_data", "false"}}),
  };
  // <Other> is known from the first call, so its true turns false; cron-1 is new, so its false
  // turns true.
  EXPECT_EQ(ToJson(workload.Convert(next)),
            ToJson(MetricMessageList{Record({}, {{"new_data", "false"}, {"Resource", "<Other>"}}, 0, "Workload"),
                                     Record({}, {{"new_data", "true"}, {"Resource", "cron-1"}}, 0, "Workload")}));

  // Below the threshold nothing is logged.
  LogCapture quiet(Common::Logging::info);
  // Convert still logs its removals of Command and PID at debug here, and a capture that starts at
  // info must not see them.
  workload.Convert(next);
  EXPECT_TRUE(quiet.AllTexts().empty());
}

TEST(Workload, Errors) {
  struct Case {
    const char* reason;
    std::string name;
    std::vector<std::string> resourceProperties;
    MetricMessageList input;
    std::string error;
  };
  // The rows fix the order of checks. A missing name fails even on an empty list, so it is checked
  // before any record. An empty resource-property list throws the identifier message instead of
  // skipping the record. A missing resource property or a missing new_data aborts the conversion
  // rather than dropping the record.
  const std::vector<Case> cases = {
      {"no record name, empty list", "", {"Login"}, {}, "Group name for workload was not specified"},
      {"no record name",
       "",
       {"Login"},
       {Record({}, {{"Login", "a"}, {"new_data", "false"}})},
       "Group name for workload was not specified"},
      {"no resource properties",
       "Workload",
       {},
       {Record({}, {{"Login", "a"}, {"new_data", "false"}})},
       "Unable to build unique workload identifier"},
      {"a missing resource property",
       "Workload",
       {"Command", "PID"},
       {Record({}, {{"Command", "a"}, {"new_data", "false"}})},
       "Workload name field was not found"},
      {"no new_data",
       "Workload",
       {"Login"},
       {Record({}, {{"Login", "a"}})},
       "new_data metric was not found in a workload message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Workload workload;
    workload.SetName(c.name);
    EXPECT_EQ(workload.GetName(), c.name);
    workload.SetResourceNameProperties(c.resourceProperties);
    EXPECT_EQ(ErrorOf([&] { workload.Convert(c.input); }), c.error);
  }

  // An empty list with a name set gives an empty result.
  Workload workload = Make({});
  // With no records to name, an empty resource-property list raises nothing.
  EXPECT_TRUE(workload.Convert({}).empty());

  // A record without new_data still has its resource recorded: the next
  // conversion of that workload is not new.
  workload = Make({"Login"});
  EXPECT_EQ(ErrorOf([&] {
              workload.Convert({Record({}, {{"Login", "a"}})});
            }),
            "new_data metric was not found in a workload message");
  EXPECT_EQ(ToJson(workload.Convert({Record({}, {{"Login", "a"}, {"new_data", "true"}})})),
            ToJson(MetricMessageList{Record({}, {{"new_data", "false"}, {"Resource", "a"}}, 0, "Workload")}));
}

// A process can be given any name: one whose record cannot name a workload
// is left out, and every other record still becomes its message.
TEST(Workload, RecordsWithoutAnIdentifierAreLeftOut) {
  // Each row pairs a resource-property list with a record that cannot be named and the exact debug
  // line expected; the line shows PID (none) when the record has no PID property.
  struct Case {
    const char* reason;
    std::vector<std::string> resourceProperties;
    PropertyList bad;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a <Multi> command",
       {"Command"},
       {{"PID", "501"}, {"Command", "<Multi>"}, {"new_data", "false"}},
       "Record with PID 501 left out of the workload messages. Reason: Multi field cannot be used in workload "
       "identifiers"},
      {"an empty command",
       {"Command"},
       {{"PID", "502"}, {"Command", ""}, {"new_data", "false"}},
       "Record with PID 502 left out of the workload messages. Reason: Unable to build unique workload identifier"},
      {"a tree root named <Multi>",
       {"Command", "PID"},
       {{"PID", "501"}, {"Command", "<Multi>"}, {"new_data", "false"}},
       "Record with PID 501 left out of the workload messages. Reason: Multi field cannot be used in workload "
       "identifiers"},
      {"a <Multi> login, no PID",
       {"Login"},
       {{"Login", "<Multi>"}, {"new_data", "false"}},
       "Record with PID (none) left out of the workload messages. Reason: Multi field cannot be used in workload "
       "identifiers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Workload workload = Make(c.resourceProperties);
    LogCapture capture(Common::Logging::debug);
    // Both good records use PID 7 and put the same value in Command and Login, so every row's
    // resource properties give them distinct identifiers, such as cron-7 and sshd-7, or cron and
    // sshd.
    const auto good = [](const std::string& value) {
      return Record({{"User", 1.0}}, {{"PID", "7"}, {"Command", value}, {"Login", value}, {"new_data", "false"}});
    };
    // The bad record sits between the good ones, so the check also covers a record that follows a
    // skipped one.
    const MetricMessageList input = {good("cron"), Record({{"User", 5.0}}, c.bad), good("sshd")};
    // What a list without the bad record gives.
    const MetricMessageList expected = Make(c.resourceProperties).Convert({good("cron"), good("sshd")});
    // A fresh Workload converts the list without the bad record, so equal output shows that the
    // skipped record changed no later new_data.
    EXPECT_EQ(ToJson(workload.Convert(input)), ToJson(expected));
    // The line must appear exactly once; on failure, every captured line is printed.
    EXPECT_EQ(capture.Count(Common::Logging::debug, c.line), 1U) << ::testing::PrintToString(capture.AllTexts());
    for (const auto& text : capture.Texts(Common::Logging::debug)) {
      EXPECT_EQ(text.find("New workload resource found: <Multi>"), std::string::npos) << "never recorded";
    }
  }
}
