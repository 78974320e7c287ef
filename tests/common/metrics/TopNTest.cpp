/*
 * Tests TopN, which sorts a message list by sort value in descending order, keeps the N largest
 * records and, when its remainder flag is on, folds every cut record into one appended remainder
 * record. Each test configures a TopN through its setters, copies an input list, calls Apply (or
 * the deleteMessages and createOtherRecord steps directly) and compares the result with an
 * expected list through ToJson. Because the comparison is on JSON text, metric types, property
 * order, name, interval and sort value all count. P, Make and Remainder build process records, the
 * process data group's configuration and the remainder that configuration produces.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/metrics/RecordJson.h"
#include "common/metrics/TopN.h"
#include "support/ErrorOf.h"

using Common::Metrics::MetricMessage;
using Common::Metrics::MetricMessageList;
using Common::Metrics::TopN;
using TestSupport::ErrorOf;
using TestSupport::Record;
using TestSupport::ToJson;

namespace {

// Builds a process record whose sort argument sets both the double User metric and the record's
// sort value. Count is the unsigned 1, so a remainder's Count equals the number of records folded
// into it.
MetricMessage P(const std::string& pid, double sort, const std::string& newData = "false",
                const std::string& command = "cmd") {
  return Record({{"User", sort}, {"Count", std::uint64_t{1}}},
                {{"PID", pid},
                 {"PPID", "1"},
                 {"Command", command},
                 {"Login", "root"},
                 {"Start_Time", "2026-12-12 10:00:00 UTC"},
                 {"new_data", newData}},
                sort);
}

// Configured as the process data group configures it for the workload type
// None.
TopN Make(std::size_t n, bool remainder) {
  TopN topN;
  topN.SetTopNValue(n);
  topN.SetOtherRecordState(remainder);
  // In the remainder each listed name takes its paired text, even when it comes from a single cut
  // record. In the N + 1 case, one record with Login "root" still gives "<Multi>".
  topN.SetMultiProperties({{"PPID", "<Multi>"},
                           {"Full_Command", "<Multi>"},
                           {"GID", "<Multi>"},
                           {"CID", "<Multi>"},
                           {"PID", "-1"},
                           {"Start_Time", "1970-01-01 00:00:00 UTC"},
                           {"Login", "<Multi>"},
                           {"ID", "<Multi>"}});
  // Names in this list become "<Other>" in the remainder. Command is the only one here; Login gets
  // "<Multi>" from the multi list instead.
  topN.SetOtherProperties({"Command"});
  return topN;
}

// What the remainder's properties become with that configuration.
MetricMessage Remainder(std::vector<Common::Metrics::Metric> metrics, double sort, const std::string& newData) {
  return Record(std::move(metrics),
                {{"PID", "-1"},
                 {"PPID", "<Multi>"},
                 {"Command", "<Other>"},
                 {"Login", "<Multi>"},
                 {"Start_Time", "1970-01-01 00:00:00 UTC"},
                 {"new_data", newData}},
                sort);
}

}  // namespace

TEST(TopN, Apply) {
  struct Case {
    const char* reason;
    std::size_t n;
    bool remainder;
    MetricMessageList input;
    MetricMessageList expected;
  };
  // Worked example for the fourth case: with N = 1 the sort gives 5, 3, 2, 1, and the record at 5
  // stays. The cut ones sum to User 3 + 2 + 1 = 6.0 and Count 3, take sort value 3 from the first
  // cut record, and get new_data "true" because one of them has it. In the case without new_data,
  // the remainder carries only the first cut record's property names, so the second record's other
  // properties are dropped while its User metric is appended after Count.
  const std::vector<Case> cases = {
      {"an empty list stays empty", 0, true, {}, {}},
      {"S <= N: unchanged and unsorted, no remainder",
       3,
       true,
       {P("1", 1), P("2", 5), P("3", 3)},
       {P("1", 1), P("2", 5), P("3", 3)}},
      {"N + 1 records: the N largest in descending order, then the smallest as remainder",
       2,
       true,
       {P("1", 1), P("2", 5), P("3", 3)},
       {P("2", 5), P("3", 3), Remainder({{"User", 1.0}, {"Count", std::uint64_t{1}}}, 1, "false")}},
      {"the remainder sums the cut records and keeps the first cut record's name and sort value",
       1,
       true,
       {P("1", 1, "false"), P("2", 5), P("3", 3, "true"), P("4", 2, "false")},
       {P("2", 5), Remainder({{"User", 6.0}, {"Count", std::uint64_t{3}}}, 3, "true")}},
      {"new_data false, true, false gives true",
       0,
       true,
       {P("1", 3, "false"), P("2", 2, "true"), P("3", 1, "false")},
       {Remainder({{"User", 6.0}, {"Count", std::uint64_t{3}}}, 3, "true")}},
      {"a first cut record without new_data gives a remainder without it",
       0,
       true,
       {Record({{"Count", std::uint64_t{1}}}, {{"PID", "1"}}, 3), P("2", 2, "true")},
       {Record({{"Count", std::uint64_t{2}}, {"User", 2.0}}, {{"PID", "-1"}}, 3)}},
      {"a first cut record with new_data true keeps true",
       0,
       true,
       {P("1", 3, "true"), P("2", 2, "false")},
       {Remainder({{"User", 5.0}, {"Count", std::uint64_t{2}}}, 3, "true")}},
      {"N = 0 with the remainder off: empty", 0, false, {P("1", 1), P("2", 2)}, {}},
      {"remainder off: the N largest only",
       2,
       false,
       {P("1", 1), P("2", 5), P("3", 3), P("4", 4)},
       {P("2", 5), P("4", 4)}},
      {"a metric only in a later cut record is appended after the first's metrics",
       1,
       true,
       {P("1", 9), Record({{"A", 1.0}}, {{"new_data", "false"}}, 5),
        Record({{"B", std::uint64_t{7}}, {"A", 2.0}}, {{"new_data", "false"}}, 4)},
       {P("1", 9), Record({{"A", 3.0}, {"B", std::uint64_t{7}}}, {{"new_data", "false"}}, 5)}},
      {"properties: the multi entry wins over the other list; names not carried are not added",
       0,
       true,
       {Record({}, {{"Login", "a"}, {"Command", "b"}, {"Extra", "c"}}, 2), Record({}, {{"Login", "z"}}, 1)},
       {Record({}, {{"Login", "<Multi>"}, {"Command", "<Other>"}, {"Extra", "c"}}, 2)}},
      {"the remainder keeps the first cut record's name and interval",
       0,
       true,
       {Record({}, {}, 2, "A", boost::posix_time::seconds(5)), Record({}, {}, 1, "B")},
       {Record({}, {}, 2, "A", boost::posix_time::seconds(5))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const TopN topN = Make(c.n, c.remainder);
    // The cases are const and Apply changes the list in place, so each run works on a copy.
    MetricMessageList list = c.input;
    topN.Apply(list);
    // Comparing JSON text rather than values makes a double 1.0 and an integer 1 differ, which is
    // how the expected remainders pin each metric's type.
    EXPECT_EQ(ToJson(list), ToJson(c.expected));
  }
}

// Here Command moves to the multi list and Login and ID to the other list; the getters must return
// exactly what was set, order included.
TEST(TopN, ProcessDataConfigurationForUser) {
  TopN topN;
  topN.SetTopNValue(1);
  topN.SetOtherRecordState(true);
  const std::vector<TopN::MultiProperty> multi = {{"PPID", "<Multi>"},   {"Full_Command", "<Multi>"},
                                                  {"GID", "<Multi>"},    {"CID", "<Multi>"},
                                                  {"PID", "-1"},         {"Start_Time", "1970-01-01 00:00:00 UTC"},
                                                  {"Command", "<Multi>"}};
  topN.SetMultiProperties(multi);
  topN.SetOtherProperties({"Login", "ID"});
  EXPECT_EQ(topN.GetTopNValue(), 1u);
  EXPECT_TRUE(topN.GetOtherRecordState());
  EXPECT_EQ(topN.GetMultiProperties(), multi);
  EXPECT_EQ(topN.GetOtherProperties(), (std::vector<std::string>{"Login", "ID"}));

  auto record = [](const std::string& login, double sort) {
    return Record({{"Count", std::uint64_t{1}}},
                  {{"Login", login},
                   {"ID", "0"},
                   {"Command", "sshd"},
                   {"PPID", "1"},
                   {"Full_Command", "sshd -D"},
                   {"GID", "0"},
                   {"CID", ""},
                   {"PID", "5"},
                   {"Start_Time", "2026-12-12 10:00:00 UTC"},
                   {"new_data", "false"}},
                  sort);
  };
  // With N = 1 the record at 3 stays; the records at 2 and 1 fold into one record with Count 2 and
  // sort value 2, taken from the first cut record.
  MetricMessageList list = {record("root", 3), record("alice", 2), record("bob", 1)};
  topN.Apply(list);
  // ID becomes "<Other>" even though both cut records hold "0", and CID becomes "<Multi>" from an
  // empty value. The properties keep the cut record's order.
  const MetricMessageList expected = {record("root", 3), Record({{"Count", std::uint64_t{2}}},
                                                                {{"Login", "<Other>"},
                                                                 {"ID", "<Other>"},
                                                                 {"Command", "<Multi>"},
                                                                 {"PPID", "<Multi>"},
                                                                 {"Full_Command", "<Multi>"},
                                                                 {"GID", "<Multi>"},
                                                                 {"CID", "<Multi>"},
                                                                 {"PID", "-1"},
                                                                 {"Start_Time", "1970-01-01 00:00:00 UTC"},
                                                                 {"new_data", "false"}},
                                                                2)};
  EXPECT_EQ(ToJson(list), ToJson(expected));
}

TEST(TopN, Errors) {
  struct Case {
    const char* reason;
    MetricMessageList input;
    std::string error;
  };
  // In the first case N = 1 keeps 9 and cuts 5, 1 and 0. The records at 5 and 1 carry User as a
  // double and the one at 0 as an unsigned integer, so folding them fails.
  const std::vector<Case> cases = {
      {"a double in one cut record and an unsigned integer in another",
       {P("1", 1), P("2", 9), Record({{"User", std::uint64_t{1}}}, {}, 0), P("3", 5)},
       "Metric type mismatch."},
      {"string metrics in two cut records",
       {P("1", 9), Record({{"S", std::string("a")}}, {}, 2), Record({{"S", std::string("b")}}, {}, 1)},
       "Metrics should not be strings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const TopN topN = Make(1, true);
    MetricMessageList list = c.input;
    EXPECT_EQ(ErrorOf([&] { topN.Apply(list); }), c.error);
    // Sorted and whole: nothing was removed.
    ASSERT_EQ(list.size(), c.input.size());
    // The list is sorted and whole even though the merge failed, so Apply sorts before it builds
    // the remainder and drops no cut record on failure.
    for (std::size_t i = 1; i < list.size(); ++i) {
      EXPECT_GE(list[i - 1].first.m_sortValue, list[i].first.m_sortValue);
    }
  }
}

TEST(TopN, DirectCalls) {
  const TopN topN = Make(2, true);
  // deleteMessages keeps a list of N or fewer as it is.
  MetricMessageList list = {P("1", 1), P("2", 2)};
  // With N = 2 a list of two comes back as it was.
  topN.deleteMessages(list);
  EXPECT_EQ(ToJson(list), ToJson(MetricMessageList{P("1", 1), P("2", 2)}));
  list.push_back(P("3", 3));
  // deleteMessages does not sort: after the record at 3 is appended the list is 1, 2, 3, and the
  // last record, the largest, is the one dropped.
  topN.deleteMessages(list);
  EXPECT_EQ(ToJson(list), ToJson(MetricMessageList{P("1", 1), P("2", 2)}));

  // createOtherRecord does not change the list.
  const MetricMessageList source = {P("1", 3), P("2", 2), P("3", 1)};
  // The range covers the records at 2 and 1: User 2 + 1 = 3.0, Count 2, and sort value 2 from the
  // first record in the range.
  const MetricMessage remainder = topN.createOtherRecord(source.begin() + 1, source.end());
  EXPECT_EQ(ToJson(remainder), ToJson(Remainder({{"User", 3.0}, {"Count", std::uint64_t{2}}}, 2, "false")));
  EXPECT_EQ(ToJson(source), ToJson(MetricMessageList{P("1", 3), P("2", 2), P("3", 1)}));
}

TEST(TopN, NotANumberRanksLast) {
  // A NaN sort value must not break the ordering the sort relies on.
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    MetricMessageList list;
    for (int i = 0; i < 100; ++i) {
      // Every seventh index from 0 through 98 is NaN, 15 of the 100 records, so 85 numbers remain
      // to fill the 80 kept places.
      const double sort = i % 7 == 0 ? std::numeric_limits<double>::quiet_NaN()
                                     : std::uniform_real_distribution<double>(0, 100)(random);
      list.push_back(Record({{"Count", std::uint64_t{1}}}, {{"new_data", "false"}}, sort));
    }
    TopN topN = Make(80, true);
    topN.Apply(list);
    // 80 kept records plus one remainder.
    ASSERT_EQ(list.size(), 81u);
    for (std::size_t i = 0; i < 80; ++i) {
      ASSERT_FALSE(std::isnan(list[i].first.m_sortValue)) << i;
      if (i > 0) {
        ASSERT_GE(list[i - 1].first.m_sortValue, list[i].first.m_sortValue);
      }
    }
    // Each record has only Count, so the remainder's first metric is Count and sums the 100 - 80 =
    // 20 cut records, NaN ones included.
    EXPECT_EQ(list.back().second.first[0].GetValue<std::uint64_t>(), 20u);
  }
}
