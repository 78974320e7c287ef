/*
 * Tests the MetricGroup base class through TestGroup, a subclass that exposes its protected
 * resource bookkeeping and lets records be pushed in directly. The tests cover scheduling on a UTC
 * time grid (IsTimeToSend, GetGridPoint, SetDataSentTimestamp), hour tracking, the new-data flag
 * and known-resource list, a rate-limited warning, JSON serialization and the CSV debug dump of
 * records, and sharing the last-sent time across threads. ClockOverride fixes the time the group
 * sees, so the times in each table decide the outcome, and LogCapture records the logged lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/metrics/MetricGroup.h"
#include "support/ClockOverride.h"
#include "support/LogCapture.h"

using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::minutes;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using boost::posix_time::time_from_string;
using Common::Metrics::CollectionData;
using Common::Metrics::Metric;
using Common::Metrics::MetricMessage;
using Common::Metrics::Property;
using nlohmann::json;
using TestSupport::ClockOverride;
using TestSupport::LogCapture;

namespace {

// Gathering does nothing and the calculations always succeed, so the tests see only the records
// added through AddRecord. m_sendAtStartup is assigned after the base constructor has run.
class TestGroup : public Common::Metrics::MetricGroup {
 public:
  explicit TestGroup(time_duration interval, std::string name = "CPU", bool sendAtStartup = false)
      : MetricGroup(interval, std::move(name), "metrics", true) {
    m_sendAtStartup = sendAtStartup;
  }
  void GatherStatistics() override {}
  bool DoCalculations() override { return true; }

  void AddRecord(MetricMessage record) { m_metrics.push_back(std::move(record)); }
  // Discover and Forget pass straight through to the protected resource methods, so their return
  // values are the base class's own.
  bool Discover(const std::string& resource) { return AddKnownResource(resource); }
  std::size_t Forget(const std::unordered_set<std::string>& resources) { return ForgetKnownResources(resources); }
  const std::vector<std::string>& Known() const { return m_knownResources; }
  // IndexSize lets a test check that the lookup index shrinks together with the ordered list.
  std::size_t IndexSize() const { return m_knownResourceIndex.size(); }
};

ptime T(const std::string& text) {
  return time_from_string(text);
}

// Builds a record from a name, its actual interval, metrics and properties, so serialization tests
// control every field.
MetricMessage Record(const std::string& name, time_duration interval, std::vector<Metric> metrics,
                     std::vector<Property> properties) {
  return {CollectionData(name, interval, 0.0), {std::move(metrics), std::move(properties)}};
}

}  // namespace

// Worked through the cases: with a 60 s interval, a first check at 10:00:30.250 places the group
// at 10:00:00. At 10:01:00.000 the elapsed time only equals the interval, so it is not yet due; 10
// ms later it is due. On a 7-minute grid the last point of a day is 23:55, so a check at 23:59
// waits until just after 00:02. A recorded time of 10:01:00.010 pushes the next due time to just
// past 10:02:00.010.
TEST(MetricGroup, GridScheduling) {
  // Each step sets the clock, asks IsTimeToSend and, where the scheduler
  // would, records the cycle's end the way the collection task does.
  struct Step {
    std::string now;
    bool due;
    std::optional<std::string> sentAfter = std::nullopt;
  };
  struct Case {
    const char* reason;
    time_duration interval;
    bool sendAtStartup;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"off-grid start waits for the next grid point; equal elapsed time is not yet due",
       seconds(60),
       false,
       {{"2024-03-05 10:00:30.250", false}, {"2024-03-05 10:01:00.000", false}, {"2024-03-05 10:01:00.010", true}}},
      {"first check exactly on a grid point is due at once", minutes(5), false, {{"2024-03-05 10:05:00.000000", true}}},
      {"send-at-start-up runs at once, then on the grid",
       hours(1),
       true,
       {{"2024-03-05 10:20:00", true, "2024-03-05 10:00:00"},
        {"2024-03-05 11:00:00", false},
        {"2024-03-05 11:00:00.010", true}}},
      {"the grid restarts at UTC midnight for intervals that do not divide a day",
       minutes(7),
       false,
       {{"2024-03-06 00:00:00", true, "2024-03-06 00:00:00"}, {"2024-03-06 00:07:00.001", true}}},
      {"23:55 is the last 7-minute point of the day; the next cycle is due one interval later, across midnight",
       minutes(7),
       false,
       {{"2024-03-05 23:59:00", false}, {"2024-03-06 00:02:00.001", true}}},
      {"a failed cycle leaves the launch time: due one interval after the launch, not after the grid point",
       seconds(60),
       false,
       {{"2024-03-05 10:01:00.005", false, "2024-03-05 10:01:00.010"},
        {"2024-03-05 10:02:00.009", false},
        {"2024-03-05 10:02:00.011", true}}},
  };
  for (const auto& c : cases) {
    // The clock starts at the first step's time before the group is built, so construction sees
    // the same time as the first check.
    ClockOverride clock(T(c.steps.front().now));
    TestGroup group(c.interval, "CPU", c.sendAtStartup);
    for (const auto& step : c.steps) {
      clock.Set(T(step.now));
      EXPECT_EQ(group.IsTimeToSend(), step.due) << c.reason << " at " << step.now;
      // Steps without sentAfter record nothing, and the last-sent time stays where the first check
      // placed it.
      if (step.sentAfter) {
        group.SetDataSentTimestamp(T(*step.sentAfter));
      }
    }
  }
}

// Before any check the last-sent time is not-a-date-time. The first IsTimeToSend sets it to the
// grid point at or before now. GetGridPoint rounds down on a grid that starts at UTC midnight:
// 23:59 on a 7-minute grid gives 23:55, because 1435 minutes is 205 × 7.
TEST(MetricGroup, FirstCheckPlacesTheGroupOnTheGrid) {
  ClockOverride clock(T("2024-03-05 10:00:30.250"));
  TestGroup group(seconds(60));
  EXPECT_TRUE(group.GetDataSentTimestamp().is_not_a_date_time());
  EXPECT_FALSE(group.IsTimeToSend());
  EXPECT_EQ(group.GetDataSentTimestamp(), T("2024-03-05 10:00:00"));
  EXPECT_EQ(group.GetGridPoint(T("2024-03-05 10:00:59.999999")), T("2024-03-05 10:00:00"));
  EXPECT_EQ(TestGroup(minutes(7)).GetGridPoint(T("2024-03-05 23:59:00")), T("2024-03-05 23:55:00"));
}

// A zero interval is never due, even with send-at-start-up, and never records a time. Its grid
// point is the time itself. The info line appears only once, although the group is checked twice,
// five hours apart.
TEST(MetricGroup, ZeroIntervalIsNeverDueAndSaysSoOnce) {
  ClockOverride clock(T("2024-03-05 10:00:00"));
  LogCapture capture;
  TestGroup group(seconds(0), "Disk_IO", /*sendAtStartup=*/true);
  EXPECT_FALSE(group.IsTimeToSend()) << "not even a send-at-start-up group";
  clock.Advance(hours(5));
  EXPECT_FALSE(group.IsTimeToSend());
  EXPECT_TRUE(group.GetDataSentTimestamp().is_not_a_date_time());
  EXPECT_EQ(group.GetGridPoint(T("2024-03-05 10:00:01")), T("2024-03-05 10:00:01"));
  EXPECT_EQ(capture.Texts(Common::Logging::info),
            std::vector<std::string>{"Metric Group Disk_IO has a collection interval of 0 and will not be collected."});
}

// Each call compares the hour of day with the hour from the previous call and records the new one.
// Because the date is ignored, 11:00 on the next day after 11:00 reports false.
TEST(MetricGroup, IsNewHourComparesHourOfDayOnly) {
  struct Step {
    std::string time;
    bool expected;
    const char* reason;
  };
  const std::vector<Step> steps = {
      {"2024-03-05 10:00:00", true, "nothing recorded yet"},
      {"2024-03-05 10:05:00", false, "same hour"},
      {"2024-03-05 10:55:00", false, "same hour, later"},
      {"2024-03-05 11:00:00", true, "next hour"},
      {"2024-03-06 11:00:00", false, "next day, same hour of day: the date is ignored"},
      {"2024-03-06 23:30:00", true, "another hour"},
      {"2024-03-07 00:10:00", true, "across midnight into hour 0"},
      {"2024-03-07 00:59:59.999999", false, "still hour 0"},
  };
  TestGroup group(seconds(60));
  for (const auto& step : steps) {
    EXPECT_EQ(group.IsNewHour(T(step.time)), step.expected) << step.reason;
  }
}

// The flag is reported as the text "true" or "false" and starts as "true". Discover returns true,
// and raises the flag, only for a resource it has not seen before.
TEST(MetricGroup, NewDataFlagAndKnownResources) {
  TestGroup group(seconds(60));
  EXPECT_EQ(group.IsNewData(), "true") << "a new group reports new data";
  group.SetNewData(false);
  EXPECT_EQ(group.IsNewData(), "false");
  EXPECT_TRUE(group.Discover("cpu0"));
  EXPECT_EQ(group.IsNewData(), "true") << "a new resource raises the flag";
  group.SetNewData(false);
  EXPECT_FALSE(group.Discover("cpu0"));
  EXPECT_EQ(group.IsNewData(), "false") << "a known resource leaves it";
}

// Resources that are gone are forgotten, the others keep their order, and a
// forgotten one reported again is new again.
TEST(MetricGroup, ForgottenResourcesAreNewAgain) {
  TestGroup group(seconds(60));
  for (const char* resource : {"a", "b", "c", "d"}) {
    group.Discover(resource);
  }
  // The count covers only names that were known, so the unknown name is ignored and 2 are removed.
  // The survivors keep their order.
  EXPECT_EQ(group.Forget({"b", "d", "never-known"}), 2u);
  EXPECT_EQ(group.Known(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(group.IndexSize(), 2u);
  EXPECT_EQ(group.Forget({}), 0u);
  group.SetNewData(false);
  EXPECT_FALSE(group.Discover("c"));
  EXPECT_EQ(group.IsNewData(), "false");
  // A forgotten resource counts as unknown again and is appended at the end of the list.
  EXPECT_TRUE(group.Discover("b"));
  EXPECT_EQ(group.IsNewData(), "true");
  EXPECT_EQ(group.Known(), (std::vector<std::string>{"a", "c", "b"}));
}

// Unlike IsNewHour, the rate limit keys on both the date and the hour, so 11:30 on the next day
// warns again. The last step goes back to hour 0 of the same day, which is also a different hour,
// so it warns too.
TEST(MetricGroup, UnfinishedCycleWarningAtMostOncePerUtcHour) {
  const std::string line = "Metric Group CPU was not finished when it's next scheduled interval occurred.";
  struct Step {
    std::string time;
    std::size_t linesSoFar;
    const char* reason;
  };
  const std::vector<Step> steps = {
      {"2024-03-05 10:10:00", 1, "the first warning always passes"},
      {"2024-03-05 10:50:00", 1, "same hour"},
      {"2024-03-05 11:02:00", 2, "next hour"},
      {"2024-03-05 11:59:59", 2, "still the same hour"},
      {"2024-03-06 11:30:00", 3, "same hour of day on the next day is another hour"},
      {"2024-03-06 11:45:00", 3, "and then the same hour"},
      {"2024-03-06 00:00:00", 4, "hour 0"},
  };
  ClockOverride clock(T(steps.front().time));
  LogCapture capture;
  TestGroup group(seconds(60));
  for (const auto& step : steps) {
    clock.Set(T(step.time));
    group.LogCollectionNotFinishedWithinInterval();
    EXPECT_EQ(capture.Count(Common::Logging::warning, line), step.linesSoFar) << step.reason;
  }
}

// Serialize appends one object per record to the array it is given and keeps the existing element.
// Keys come out sorted, the interval is the actual duration in whole milliseconds (59999999 µs
// gives 59999), expected_interval is the group's interval, and the uint64 maximum stays unsigned.
TEST(MetricGroup, SerializesRecordsAsCompactSortedObjects) {
  TestGroup group(seconds(60));
  group.AddRecord(Record("CPU_By_Processor", microseconds(59999999),
                         {Metric("Busy", 12.5), Metric("Idle", std::uint32_t{7}), Metric("Steal", std::int32_t{-1}),
                          Metric("Ticks", std::uint64_t{18446744073709551615ull}), Metric("Delta", std::int64_t{-5})},
                         {Property("Resource", "cpu0"), Property("new_data", group.IsNewData())}));
  group.AddRecord(Record("CPU_Summary", seconds(60), {}, {}));

  json messages = json::array({"kept"});
  group.Serialize(messages);
  EXPECT_EQ(messages.dump(),
            R"(["kept",)"
            R"({"expected_interval":60000,"groupName":"CPU_By_Processor","interval":59999,"metrics":[)"
            R"({"metricName":"Busy","value":12.5},{"metricName":"Idle","value":7},)"
            R"({"metricName":"Steal","value":-1},{"metricName":"Ticks","value":18446744073709551615},)"
            R"({"metricName":"Delta","value":-5}],"properties":[)"
            R"({"property_name":"Resource","property_value":"cpu0"},)"
            R"({"property_name":"new_data","property_value":"true"}]},)"
            R"({"expected_interval":60000,"groupName":"CPU_Summary","interval":60000,"metrics":[],"properties":[]}])");
}

TEST(MetricGroup, IntervalsAreWholeMillisecondsTruncatedTowardZero) {
  struct Case {
    time_duration actual;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {microseconds(59999999), 59999},
      {microseconds(999), 0},
      {microseconds(0), 0},
      {microseconds(-1500), -1},  // a clock stepped back: toward zero, not down
  };
  // The JSON value starts as null and ends up an array of one object, so Serialize also works on
  // an empty value.
  for (const auto& c : cases) {
    TestGroup group(microseconds(300000999));
    group.AddRecord(Record("R", c.actual, {}, {}));
    json messages;
    group.Serialize(messages);
    ASSERT_EQ(messages.size(), 1u);
    // -1500 µs gives -1 rather than -2, and the group interval of 300000999 µs is also truncated,
    // to 300000 ms.
    EXPECT_EQ(messages[0]["interval"].get<std::int64_t>(), c.expected) << c.actual;
    EXPECT_TRUE(messages[0]["interval"].is_number_integer());
    EXPECT_EQ(messages[0]["expected_interval"].get<std::int64_t>(), 300000);
  }
}

// The first string metric makes Serialize throw. The record before it stays in the array, while
// the failing record and those after it are not appended.
TEST(MetricGroup, StringMetricStopsSerializationKeepingEarlierRecords) {
  TestGroup group(seconds(60));
  group.AddRecord(Record("First", seconds(60), {Metric("Ok", 1.0)}, {}));
  group.AddRecord(Record("Second", seconds(60), {Metric("Bad", std::string("x"))}, {}));
  group.AddRecord(Record("Third", seconds(60), {Metric("Ok", 1.0)}, {}));
  json messages = json::array();
  try {
    group.Serialize(messages);
    FAIL() << "a string metric was serialized";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Metrics should not be strings.");
  }
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["groupName"], "First");
}

// With no records the dump is empty. Otherwise each metric and property becomes one line of the
// prefix, the group name (not the record name), its kind, its name and its value. Commas inside
// values are not quoted.
TEST(MetricGroup, DebugDumpWritesCsvLinesWithTheGroupName) {
  TestGroup group(seconds(60));
  EXPECT_EQ(group.DebugDump("Linux"), "");
  group.AddRecord(Record("CPU_By_Processor", seconds(60), {Metric("Busy", 12.5)}, {Property("Resource", "cpu0")}));
  group.AddRecord(
      Record("CPU_Summary", seconds(60), {Metric("Ticks", std::uint64_t{1234567})}, {Property("Note", "a,b")}));
  EXPECT_EQ(group.DebugDump("Linux"),
            "Linux,CPU,METRIC,Busy,12.5\n"
            "Linux,CPU,PROPERTY,Resource,cpu0\n"
            "Linux,CPU,METRIC,Ticks,1234567\n"
            "Linux,CPU,PROPERTY,Note,a,b\n");
}

// The scheduler thread reads the last-sent time while a collection task
// writes it; run under ThreadSanitizer this shows the sharing is safe.
TEST(MetricGroup, LastSentTimeIsSafeToShareBetweenSchedulerAndTask) {
  TestGroup group(seconds(60));
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread task([&] {
    const ptime base = T("2024-03-05 10:00:00");
    while (!stop) {
      group.SetDataSentTimestamp(base + seconds(writes++ % 120));
    }
  });
  // Waiting for the first write makes the reads below overlap with writes.
  while (writes == 0) {
    std::this_thread::yield();
  }
  for (int i = 0; i < 20000; ++i) {
    group.IsTimeToSend();
  }
  stop = true;
  task.join();
  const ptime last = group.GetDataSentTimestamp();
  // writes is incremented before each store, so the final store used writes - 1.
  EXPECT_EQ(last, T("2024-03-05 10:00:00") + seconds((writes - 1) % 120)) << "the last write is the one kept";
}
