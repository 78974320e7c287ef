/*
 * Tests the metric value helpers: ComputeDiffRollover on single counters and equal-length lists,
 * Metric serialization into JSON for each variant alternative, typed reads, the text form and move
 * behaviour, and Property serialization with its error log.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/metrics/Diff.h"
#include "common/metrics/Metric.h"
#include "common/metrics/Property.h"
#include "support/LogCapture.h"

using Common::Metrics::Metric;
using Common::Metrics::MetricValue;
using Common::Metrics::Property;
using nlohmann::json;

namespace {

// Both limits are held as uint64 so that U32_MAX + 1 in the tables does not wrap to 0.
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// When current is below previous, the difference is max - previous + current. max is the 32-bit
// maximum when previous fits in 32 bits and the 64-bit maximum otherwise. For example, U32_MAX - 5
// to 5 gives 5 + 5 = 10. Growth is never treated as a wrap.
TEST(ComputeDiffRollover, SingleReadings) {
  struct Case {
    std::uint64_t previous, current, expected;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {10, 25, 15, "plain growth"},
      {7, 7, 0, "no change"},
      {U32_MAX, 0, 0, "32-bit wrap counts max - previous, not the true distance of 1"},
      {U32_MAX - 5, 5, 10, "32-bit wrap"},
      {U32_MAX + 1, 3, U64_MAX - (U32_MAX + 1) + 3, "previous beyond 32 bits: 64-bit maximum"},
      {U64_MAX, 0, 0, "64-bit wrap at the top"},
      {100, U64_MAX, U64_MAX - 100, "growth across the 32-bit boundary is not a wrap"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Common::Metrics::Diff::ComputeDiffRollover(c.previous, c.current), c.expected) << c.reason;
  }
}

TEST(ComputeDiffRollover, Lists) {
  using Common::Metrics::Diff::ComputeDiffRollover;
  using List = std::vector<std::uint64_t>;
  // Lists are handled element by element with the same rule, and empty lists give an empty result.
  EXPECT_EQ(ComputeDiffRollover(List{1, 2, 3}, List{2, 2, 4}), (List{1, 0, 1}));
  EXPECT_EQ(ComputeDiffRollover(List{U32_MAX - 5, U32_MAX + 1}, List{5, 3}), (List{10, U64_MAX - (U32_MAX + 1) + 3}))
      << "each element picks its own maximum";
  EXPECT_EQ(ComputeDiffRollover(List{}, List{}), List{});

  // A length mismatch in either direction throws a runtime_error.
  for (const auto& [previous, current] : std::vector<std::pair<List, List>>{{{1, 2}, {1, 2, 3}}, {{1, 2, 3}, {1}}}) {
    try {
      ComputeDiffRollover(previous, current);
      ADD_FAILURE() << "lists of unequal length were accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ComputeDiff cannot operate on containers of different sizes.");
    }
  }
}

// A double always serializes as a float, so 3.0 dumps as "3.0". Unsigned alternatives stay
// number_unsigned, so the 32-bit and 64-bit maximums print in full, and signed alternatives become
// number_integer.
TEST(Metric, SerializesEachAlternativeWithItsOwnNumberKind) {
  struct Case {
    MetricValue value;
    std::string expected;
    json::value_t kind;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {0.5, R"({"metricName":"M","value":0.5})", json::value_t::number_float, "double"},
      {3.0, R"({"metricName":"M","value":3.0})", json::value_t::number_float, "integral double stays floating"},
      {std::uint32_t{7}, R"({"metricName":"M","value":7})", json::value_t::number_unsigned, "uint32"},
      {std::uint32_t{4294967295u}, R"({"metricName":"M","value":4294967295})", json::value_t::number_unsigned,
       "uint32 maximum, not sign-extended"},
      {std::int32_t{-3}, R"({"metricName":"M","value":-3})", json::value_t::number_integer, "int32"},
      {std::uint64_t{U64_MAX}, R"({"metricName":"M","value":18446744073709551615})", json::value_t::number_unsigned,
       "uint64 maximum does not overflow into a signed number"},
      {std::int64_t{std::numeric_limits<std::int64_t>::min()}, R"({"metricName":"M","value":-9223372036854775808})",
       json::value_t::number_integer, "int64 minimum"},
  };
  for (const auto& c : cases) {
    const Metric metric("M", c.value);
    json object;
    metric.Serialize(object);
    EXPECT_EQ(object.dump(), c.expected) << c.reason;
    EXPECT_EQ(object["value"].type(), c.kind) << c.reason;
  }
}

// Serialize sets metricName and value on the object it is given. Other keys are kept, matching
// keys are overwritten, and a null value becomes an object.
TEST(Metric, SerializeSetsKeysOfAnObjectThatAlreadyHasSome) {
  struct Case {
    std::string before, after;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"null", R"({"metricName":"M","value":7})", "null becomes an object"},
      {R"({"a":1})", R"({"a":1,"metricName":"M","value":7})", "keys sorted after an existing one"},
      {R"({"value":"old","zz":0})", R"({"metricName":"M","value":7,"zz":0})", "existing value overwritten"},
      {R"({"metricName":"x","value":1})", R"({"metricName":"M","value":7})", "both keys overwritten"},
  };
  for (const auto& c : cases) {
    json object = json::parse(c.before);
    Metric("M", std::uint32_t{7}).Serialize(object);
    EXPECT_EQ(object.dump(), c.after) << c.reason;
  }
}

// The name is written before the value's type is checked, so the throw leaves a partly filled
// object behind.
TEST(Metric, RefusesStringValueAfterWritingTheName) {
  const Metric metric("Label", std::string("text"));
  json object;
  try {
    metric.Serialize(object);
    FAIL() << "a string metric was serialized";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Metrics should not be strings.");
  }
  EXPECT_EQ(object.dump(), R"({"metricName":"Label"})");
}

// GetValue reads only the exact alternative held. Any other type throws std::bad_variant_access,
// even when the value would fit.
TEST(Metric, ReadsOnlyTheHeldAlternative) {
  Metric metric("Count", std::uint32_t{7});
  EXPECT_EQ(metric.GetValue<std::uint32_t>(), 7u);
  EXPECT_THROW(metric.GetValue<std::uint64_t>(), std::bad_variant_access) << "no widening";
  EXPECT_THROW(metric.GetValue<std::int32_t>(), std::bad_variant_access) << "no change of sign";
  metric.SetValue(2.5);
  EXPECT_EQ(metric.GetValue<double>(), 2.5);
  EXPECT_THROW(metric.GetValue<std::uint32_t>(), std::bad_variant_access) << "SetValue changed the alternative";
}

// Doubles print with six significant digits (1234567.0 gives 1.23457e+06), integers print in full,
// and strings print as they are.
TEST(Metric, TextForm) {
  struct Case {
    MetricValue value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {12.5, "12.5"},
      {1234567.0, "1.23457e+06"},  // six significant digits
      {3.0, "3"},
      {std::int32_t{-3}, "-3"},
      {std::uint32_t{4294967295u}, "4294967295"},
      {std::uint64_t{U64_MAX}, "18446744073709551615"},
      {std::int64_t{-42}, "-42"},
      {std::string("a,b"), "a,b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Metric("M", c.value).GetValueAsString(), c.expected);
  }
}

// Both move construction and move assignment leave the source with an empty name.
TEST(Metric, MovedFromMetricHasNoName) {
  Metric source("Busy", 1.0);
  Metric target(std::move(source));
  EXPECT_EQ(target.GetName(), "Busy");
  EXPECT_EQ(source.GetName(), "");  // NOLINT(bugprone-use-after-move)
  Metric assigned("Other", 2.0);
  assigned = std::move(target);
  EXPECT_EQ(assigned.GetName(), "Busy");
  EXPECT_EQ(target.GetName(), "");  // NOLINT(bugprone-use-after-move)
}

TEST(Property, SerializesValueAsString) {
  json object;
  Property("Count", "42").Serialize(object);
  EXPECT_EQ(object.dump(), R"({"property_name":"Count","property_value":"42"})");
}

// Writing a named key into a JSON array throws json::type_error. Property logs its name and value
// at error level, then rethrows the same exception type.
TEST(Property, LogsAndRethrowsWhenTheTargetIsNotAnObject) {
  TestSupport::LogCapture capture;
  json notAnObject = json::array();
  EXPECT_THROW(Property("Resource", "cpu0").Serialize(notAnObject), json::type_error);
  EXPECT_EQ(capture.Texts(Common::Logging::error),
            std::vector<std::string>{"Failed to serialize property name: Resource value: cpu0"});
}
