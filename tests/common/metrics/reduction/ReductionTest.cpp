/*
 * Checks the shared reduction base on its own, through a subclass whose Reduce does nothing, so
 * only the merge and the by-name lookups run. The merge cases fix the order in which
 * collapseMetricMessages folds a source into a target: sort value and metrics are summed first,
 * then new_data is combined, and the multi-value properties are rewritten last. An error partway
 * through therefore leaves the earlier steps applied. The lookup cases pin down first-match,
 * exact-name behaviour and two kinds of failure: an error message for a missing name, and
 * std::bad_variant_access for a wrong type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "common/metrics/Constants.h"
#include "common/metrics/RecordJson.h"
#include "common/metrics/reduction/Reduction.h"
#include "support/ErrorOf.h"

using Common::Metrics::Metric;
using Common::Metrics::MetricMessage;
using Common::Metrics::MetricMessageList;
using Common::Metrics::Property;
using TestSupport::ErrorOf;
using TestSupport::Record;
using TestSupport::ToJson;

namespace {

// The base's merge and lookups, without any reduction policy on top.
class PlainReduction : public Common::Metrics::Reduction::Reduction {
 public:
  // Reduce is left empty, so every test here exercises only what the base supplies.
  void Reduce(MetricMessageList&) override {}
};

using U64 = std::uint64_t;
using U32 = std::uint32_t;
using I32 = std::int32_t;
using I64 = std::int64_t;

// One merge: the multi-value list to set first, the target and source as given, then the expected
// error text and the expected target.
struct MergeCase {
  const char* reason;
  PlainReduction::MultiPropertyList multi;
  MetricMessage target;
  MetricMessage source;
  std::string error;       // empty: the merge succeeds
  MetricMessage expected;  // the target afterwards, also when the merge failed
};

}  // namespace

// The new_data cases show an OR over the exact text true: false with true gives true, true with
// false keeps true, and TRUE counts as not true. A missing new_data on either side raises an error
// after the metrics were summed, but before any multi-value property is touched.
TEST(Reduction, CollapseMetricMessages) {
  // PPID paired with <Multi> is the usual case. PID paired with -3 shows that a target already
  // holding <Multi> keeps it even under another replacement text.
  const PlainReduction::MultiPropertyList ppid = {{"PPID", "<Multi>"}};
  const PlainReduction::MultiPropertyList pidReduced = {{"PID", "-3"}};
  // Each type does its own arithmetic: 4294967295 + 1 in 32 bits gives 0, and the largest signed
  // 32-bit value plus 1 gives the smallest. The largest unsigned 64-bit value plus 2 gives 1. In
  // the mismatch case User becomes 3 and the sort value 3.75 before RSS (double against unsigned)
  // fails; Threads is never appended and new_data stays false.
  const std::vector<MergeCase> cases = {
      {"metrics summed by name, source-only ones appended in order; sort values summed",
       {},
       Record({{"User", U64{1}}, {"System", U64{2}}}, {{"new_data", "false"}}, 1.5),
       Record({{"System", U64{3}}, {"Threads", U64{4}}}, {{"new_data", "false"}}, 2.25),
       "",
       Record({{"User", U64{1}}, {"System", U64{5}}, {"Threads", U64{4}}}, {{"new_data", "false"}}, 3.75)},
      {"each alternative sums in its own type; unsigned and signed sums wrap",
       {},
       Record({{"d", 1.25},
               {"u32", U32{4294967295u}},
               {"i32", I32{std::numeric_limits<I32>::max()}},
               {"u64", std::numeric_limits<U64>::max()},
               {"i64", I64{-5}}},
              {{"new_data", "false"}}),
       Record({{"d", 2.0}, {"u32", U32{1}}, {"i32", I32{1}}, {"u64", U64{2}}, {"i64", I64{3}}},
              {{"new_data", "false"}}),
       "",
       Record({{"d", 3.25},
               {"u32", U32{0}},
               {"i32", I32{std::numeric_limits<I32>::min()}},
               {"u64", U64{1}},
               {"i64", I64{-2}}},
              {{"new_data", "false"}})},
      {"a metric the source names twice is summed twice into the target's one",
       {},
       Record({{"Count", U64{1}}}, {{"new_data", "false"}}),
       Record({{"Count", U64{1}}, {"Count", U64{1}}}, {{"new_data", "false"}}),
       "",
       Record({{"Count", U64{3}}}, {{"new_data", "false"}})},
      {"type mismatch after the sort value and earlier metrics were summed: no rollback",
       {},
       Record({{"User", U64{1}}, {"RSS", 1.0}}, {{"new_data", "false"}}, 1.5),
       Record({{"User", U64{2}}, {"RSS", U64{7}}, {"Threads", U64{4}}}, {{"new_data", "true"}}, 2.25),
       "Metric type mismatch.",
       Record({{"User", U64{3}}, {"RSS", 1.0}}, {{"new_data", "false"}}, 3.75)},
      {"new_data: target false, source true gives true",
       {},
       Record({}, {{"new_data", "false"}}),
       Record({}, {{"new_data", "true"}}),
       "",
       Record({}, {{"new_data", "true"}})},
      {"new_data: target true, source false keeps true",
       {},
       Record({}, {{"new_data", "true"}}),
       Record({}, {{"new_data", "false"}}),
       "",
       Record({}, {{"new_data", "true"}})},
      {"new_data: only the exact text true counts",
       {},
       Record({}, {{"new_data", "false"}}),
       Record({}, {{"new_data", "TRUE"}}),
       "",
       Record({}, {{"new_data", "false"}})},
      {"new_data missing in the target: raised after the metrics were merged", ppid,
       Record({{"User", U64{1}}}, {{"PPID", "1"}}), Record({{"User", U64{2}}}, {{"PPID", "2"}, {"new_data", "true"}}),
       "Required property new_data not found", Record({{"User", U64{3}}}, {{"PPID", "1"}})},
      {"new_data missing in the source: same error, multi-value properties untouched", ppid,
       Record({{"User", U64{1}}}, {{"PPID", "1"}, {"new_data", "false"}}), Record({{"User", U64{2}}}, {{"PPID", "2"}}),
       "Required property new_data not found", Record({{"User", U64{3}}}, {{"PPID", "1"}, {"new_data", "false"}})},
      {"multi-value property equal in both keeps its value", ppid, Record({}, {{"PPID", "1"}, {"new_data", "false"}}),
       Record({}, {{"PPID", "1"}, {"new_data", "false"}}), "", Record({}, {{"PPID", "1"}, {"new_data", "false"}})},
      {"multi-value property that differs takes the replacement text", ppid,
       Record({}, {{"PPID", "1"}, {"new_data", "false"}}), Record({}, {{"PPID", "2"}, {"new_data", "false"}}), "",
       Record({}, {{"PPID", "<Multi>"}, {"new_data", "false"}})},
      {"multi-value property missing from the source takes the replacement text", ppid,
       Record({}, {{"PPID", "1"}, {"new_data", "false"}}), Record({}, {{"new_data", "false"}}), "",
       Record({}, {{"PPID", "<Multi>"}, {"new_data", "false"}})},
      {"a target already holding <Multi> keeps it whatever the replacement text", pidReduced,
       Record({}, {{"PID", "<Multi>"}, {"new_data", "false"}}), Record({}, {{"PID", "7"}, {"new_data", "false"}}), "",
       Record({}, {{"PID", "<Multi>"}, {"new_data", "false"}})},
      {"unlisted properties keep the target's value; source-only properties are not added", ppid,
       Record({}, {{"Command", "sshd"}, {"new_data", "false"}}),
       Record({}, {{"Command", "bash"}, {"Login", "root"}, {"new_data", "false"}}), "",
       Record({}, {{"Command", "sshd"}, {"new_data", "false"}})},
      {"an empty multi-value list changes only new_data among the properties",
       {},
       Record({}, {{"PPID", "1"}, {"PID", "5"}, {"new_data", "false"}}),
       Record({}, {{"PPID", "2"}, {"PID", "6"}, {"new_data", "true"}}),
       "",
       Record({}, {{"PPID", "1"}, {"PID", "5"}, {"new_data", "true"}})},
      {"the first pair of a name is the one used, the name and interval of the target stay",
       {{"PID", "-3"}, {"PID", "-1"}},
       Record({}, {{"PID", "5"}, {"new_data", "false"}}, 0, "Process_Data"),
       Record({}, {{"PID", "6"}, {"new_data", "false"}}, 0, "Other_Name", boost::posix_time::seconds(5)),
       "",
       Record({}, {{"PID", "-3"}, {"new_data", "false"}}, 0, "Process_Data")},
  };
  // Setting the multi-value list and reading it back gives the same list, order and duplicate
  // names included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    PlainReduction reduction;
    reduction.setMultiProperties(c.multi);
    EXPECT_EQ(reduction.getMultiProperties(), c.multi);
    MetricMessage target = c.target;
    // The target is a fresh copy for each case, and it is compared even after a failure, which is
    // how the partial merges are seen.
    EXPECT_EQ(ErrorOf([&] { reduction.collapseMetricMessages(target, c.source); }), c.error);
    EXPECT_EQ(ToJson(target), ToJson(c.expected));
  }
}

// A string metric cannot be summed, so one present in both records is an error. A string only the
// source has is appended, since appending needs no sum.
TEST(Reduction, StringMetrics) {
  PlainReduction reduction;
  // Present in both records: there is no sum of two texts.
  MetricMessage target = Record({{"Name", std::string("a")}}, {{"new_data", "false"}});
  const MetricMessage both = Record({{"Name", std::string("b")}}, {{"new_data", "false"}});
  EXPECT_EQ(ErrorOf([&] { reduction.collapseMetricMessages(target, both); }), "Metrics should not be strings.");

  // Only in the source: appended like any other metric, without error.
  target = Record({{"User", U64{1}}}, {{"new_data", "false"}});
  const MetricMessage source = Record({{"Label", std::string("x")}, {"User", U64{1}}}, {{"new_data", "false"}});
  EXPECT_EQ(ErrorOf([&] { reduction.collapseMetricMessages(target, source); }), "");
  // target.second.first is the metric list. User is 1 + 1 = 2, and Label is appended after it,
  // although the source listed Label first.
  const auto& metrics = target.second.first;
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(metrics[0].m_name, "User");
  EXPECT_EQ(metrics[0].GetValue<U64>(), 2u);
  EXPECT_EQ(metrics[1].m_name, "Label");
  EXPECT_EQ(std::get<std::string>(metrics[1].m_value), "x");
}

// Each lookup returns the value of the first entry with that name, so the second Login and the
// second User in these lists are never returned.
TEST(Reduction, Lookups) {
  const PlainReduction reduction;
  const Common::Metrics::PropertyList properties = {{"Login", "root"}, {"PID", "1"}, {"Login", "daemon"}};
  const Common::Metrics::MetricList metrics = {{"User", 1.5}, {"RSS", U64{4096}}, {"User", 9.0}, {"Count", U32{1}}};

  EXPECT_EQ(reduction.FindPropertyValueByName(properties, "Login"), "root");
  EXPECT_EQ(reduction.FindDoubleValueByName(metrics, "User"), 1.5);
  EXPECT_EQ(reduction.FindUInt64ByName(metrics, "RSS"), 4096u);

  // A missing name is reported with a common prefix, followed by the kind, property or metric, and
  // the name that was asked for.
  EXPECT_EQ(ErrorOf([&] { reduction.FindPropertyValueByName(properties, "Resource"); }),
            "Unexpected message encountered while reducing data.  Missing property Resource.");
  EXPECT_EQ(ErrorOf([&] { reduction.FindDoubleValueByName(metrics, "System"); }),
            "Unexpected message encountered while reducing data.  Missing metric System.");
  EXPECT_EQ(ErrorOf([&] { reduction.FindUInt64ByName(metrics, "Threads"); }),
            "Unexpected message encountered while reducing data.  Missing metric Threads.");
  // Names are compared exactly.
  EXPECT_EQ(ErrorOf([&] { reduction.FindPropertyValueByName(properties, "login"); }),
            "Unexpected message encountered while reducing data.  Missing property login.");

  // No conversion between alternatives: the metric model's type error, which
  // is not a runtime error.
  EXPECT_THROW(reduction.FindUInt64ByName(metrics, "User"), std::bad_variant_access);
  // Count holds an unsigned 32-bit value, so even this widening read throws. The lookups return
  // only the exact alternative stored.
  EXPECT_THROW(reduction.FindUInt64ByName(metrics, "Count"), std::bad_variant_access);
  EXPECT_THROW(reduction.FindDoubleValueByName(metrics, "RSS"), std::bad_variant_access);
}

// Because ToJson tells 1 from 1.0, the merge comparisons check each metric's alternative as well
// as its number.
TEST(Reduction, RecordJsonShowsTheAlternative) {
  // The comparisons above rely on 1 and 1.0 giving different texts.
  EXPECT_NE(ToJson(Record({{"User", U64{1}}}, {})), ToJson(Record({{"User", 1.0}}, {})));
}
