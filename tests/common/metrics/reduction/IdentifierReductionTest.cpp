/*
 * Tests IdentifierReduction, which builds a key from each record's values of the configured
 * reduction properties and merges records with equal keys into one. The merged record keeps the
 * first member's properties, with multi-property names replaced by their texts. Its metrics and
 * sort values are summed, and the output is ordered by key. setReductionProperties and
 * setMultiProperties configure it; Reduce works in place and, on each error shown, leaves the list
 * exactly as given.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/metrics/RecordJson.h"
#include "common/metrics/reduction/IdentifierReduction.h"
#include "support/ErrorOf.h"
#include "support/LogCapture.h"

using Common::Metrics::MetricMessage;
using Common::Metrics::MetricMessageList;
using Common::Metrics::Reduction::IdentifierReduction;
using TestSupport::ErrorOf;
using TestSupport::LogCapture;
using TestSupport::Record;
using TestSupport::ToJson;

namespace {

// Login and Command serve as key properties; User is an unsigned integer, so merged sums must stay
// integers.
MetricMessage Proc(const std::string& login, const std::string& command, std::uint64_t user, double sort,
                   const std::string& newData = "false") {
  return Record({{"User", user}, {"Count", std::uint64_t{1}}},
                {{"Login", login}, {"Command", command}, {"new_data", newData}}, sort);
}

// An empty multi list leaves the merged record's properties as the first member's, as the
// joined-key case shows with Command "c".
IdentifierReduction Make(const std::vector<std::string>& properties,
                         IdentifierReduction::MultiPropertyList multi = {}) {
  IdentifierReduction reduction;
  reduction.setReductionProperties(properties);
  reduction.setMultiProperties(multi);
  return reduction;
}

}  // namespace

TEST(IdentifierReduction, Reduce) {
  struct Case {
    const char* reason;
    std::vector<std::string> properties;
    IdentifierReduction::MultiPropertyList multi;
    MetricMessageList input;
    MetricMessageList expected;
  };
  // In the second case root's two records merge into User 1 + 100 = 101, Count 2 and sort value
  // 1.5 + 0.25 = 1.75. Command becomes "<Multi>", and new_data is "true" because the later member
  // has it. daemon sorts before root.
  const std::vector<Case> cases = {
      {"an empty list stays empty", {"Login"}, {}, {}, {}},
      {"root, daemon, root give daemon then root; root keeps the first record's values",
       {"Login"},
       {{"Command", "<Multi>"}},
       {Proc("root", "sshd", 1, 1.5), Proc("daemon", "cron", 10, 2), Proc("root", "bash", 100, 0.25, "true")},
       {Proc("daemon", "cron", 10, 2),
        Record({{"User", std::uint64_t{101}}, {"Count", std::uint64_t{2}}},
               {{"Login", "root"}, {"Command", "<Multi>"}, {"new_data", "true"}}, 1.75)}},
      {"a group of one comes out unchanged, with its own name and interval",
       {"Login"},
       {{"Command", "<Multi>"}},
       {Record({{"User", 1.0}}, {{"Login", "x"}, {"new_data", "false"}}, 3, "Other", boost::posix_time::seconds(5))},
       {Record({{"User", 1.0}}, {{"Login", "x"}, {"new_data", "false"}}, 3, "Other", boost::posix_time::seconds(5))}},
      {"values are joined without separator: ab+c and a+bc share the key abc (kept as designed)",
       {"Login", "Command"},
       {},
       {Proc("ab", "c", 1, 0), Proc("a", "bc", 2, 0)},
       {Record({{"User", std::uint64_t{3}}, {"Count", std::uint64_t{2}}},
               {{"Login", "ab"}, {"Command", "c"}, {"new_data", "false"}})}},
      {"keys compare byte-wise: 10 before 9, upper case before lower case",
       {"Login"},
       {},
       {Proc("9", "a", 1, 0), Proc("b", "a", 1, 0), Proc("10", "a", 1, 0), Proc("B", "a", 1, 0)},
       {Proc("10", "a", 1, 0), Proc("9", "a", 1, 0), Proc("B", "a", 1, 0), Proc("b", "a", 1, 0)}},
      {"metrics only later members have are appended in order of first appearance",
       {"Login"},
       {},
       {Record({{"A", 1.0}}, {{"Login", "x"}, {"new_data", "false"}}),
        Record({{"C", 1.0}, {"A", 1.0}}, {{"Login", "x"}, {"new_data", "false"}}),
        Record({{"B", 1.0}, {"C", 1.0}}, {{"Login", "x"}, {"new_data", "false"}})},
       {Record({{"A", 2.0}, {"C", 2.0}, {"B", 1.0}}, {{"Login", "x"}, {"new_data", "false"}})}},
  };
  // Key values are joined with nothing between and compared byte-wise: "10" comes before "9"
  // because '1' is below '9', and "B" before "b".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    IdentifierReduction reduction = Make(c.properties, c.multi);
    // The getter returns the properties exactly as set, order included.
    EXPECT_EQ(reduction.getReductionProperties(), c.properties);
    MetricMessageList list = c.input;
    reduction.Reduce(list);
    EXPECT_EQ(ToJson(list), ToJson(c.expected));
  }
}

TEST(IdentifierReduction, Errors) {
  struct Case {
    const char* reason;
    std::vector<std::string> properties;
    MetricMessageList input;
    std::string error;
  };
  // An empty property list fails even on an empty list, so that check does not depend on any
  // record.
  const std::vector<Case> cases = {
      {"no reduction properties, empty list", {}, {}, "Cannot reduce data.  Reduction properties are not specified."},
      {"no reduction properties",
       {},
       {Proc("root", "a", 1, 0)},
       "Cannot reduce data.  Reduction properties are not specified."},
      {"a record lacking a listed property",
       {"Login", "Command"},
       {Proc("root", "a", 1, 0), Record({}, {{"Login", "root"}, {"new_data", "false"}})},
       "Unexpected message encountered while reducing data.  Reduction field(s) are missing."},
      {"a merge failure",
       {"Login"},
       {Proc("root", "a", 1, 0), Record({{"User", 1.0}}, {{"Login", "root"}, {"new_data", "false"}})},
       "Metric type mismatch."},
      {"a record without new_data",
       {"Login"},
       {Proc("root", "a", 1, 0), Record({}, {{"Login", "root"}})},
       "Required property new_data not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    IdentifierReduction reduction = Make(c.properties);
    MetricMessageList list = c.input;
    // The merge case fails because User is unsigned in the first root record and a double in the
    // second.
    EXPECT_EQ(ErrorOf([&] { reduction.Reduce(list); }), c.error);
    EXPECT_EQ(ToJson(list), ToJson(c.input));  // the list is exactly as given
  }
}

TEST(IdentifierReduction, DebugLines) {
  MetricMessageList list = {Proc("root", "a", 1, 0), Proc("daemon", "b", 1, 0), Proc("root", "c", 1, 0)};
  {
    // At info level nothing is captured, so every line Reduce writes here is debug or finer.
    LogCapture capture(Common::Logging::info);
    MetricMessageList copy = list;
    Make({"Login"}).Reduce(copy);
    EXPECT_TRUE(capture.AllTexts().empty());
  }
  LogCapture capture(Common::Logging::debug);
  // Each record writes its key and then whether a group already existed; only the third record, a
  // second root, finds the group the first one started.
  Make({"Login"}).Reduce(list);
  const std::vector<std::string> expected = {
      "Reducing with key value: root",   "No matching record for reduction using root",
      "Reducing with key value: daemon", "No matching record for reduction using daemon",
      "Reducing with key value: root",   "Found a matching record for reduction using root"};
  EXPECT_EQ(capture.Texts(Common::Logging::debug), expected);
}
