#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/utils/Clock.h"
#include "support/SchedulerKafkaRun.h"
#include "support/ScopedEnv.h"
#include "system/linux/groups/CPUProcessorGroup.h"

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const char* const GUID = "6f1c2a7e-2d7b-4c1e-9a55-0c3e1f7b9d10";

// One cycle's reading: the clock just before and just after the group read
// the host, which brackets the moment it noted.
struct CycleReading {
  ptime before;
  ptime after;
};

// The host's CPU group, noting every cycle's reading.
class CpuGroupWithReadings : public System::Groups::CPUProcessorGroup {
 public:
  using CPUProcessorGroup::CPUProcessorGroup;
  void GatherStatistics() override {
    const ptime before = Common::Utils::Clock::UtcNow();
    CPUProcessorGroup::GatherStatistics();
    const ptime after = Common::Utils::Clock::UtcNow();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readings.push_back({before, after});
  }
  std::vector<CycleReading> Readings() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_readings;
  }

 private:
  std::mutex m_mutex;
  std::vector<CycleReading> m_readings;
};

// "2024-03-05 14:07:01.000 UTC" to a time point.
ptime ParseTimestamp(const std::string& text) {
  EXPECT_EQ(text.size(), 27u) << text;
  EXPECT_EQ(text.substr(19), ".000 UTC") << "not on a whole second: " << text;
  return boost::posix_time::time_from_string(text.substr(0, 23));
}

}  // namespace

// The road of one record: the host's /proc/stat read by the CPU group on a
// 1-second grid, the scheduler handing it to the real Kafka client, the send
// thread producing it to a Kafka-protocol broker, a real consumer reading it.
TEST(SchedulerKafka, CpuSummaryRecordsReachTheBrokerStampedWithTheirInterval) {
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", std::nullopt);
  TestSupport::SchedulerKafkaRun run("metrics", GUID);

  auto group = std::make_shared<CpuGroupWithReadings>(seconds(1), "CPU", "metrics", false);
  run.Start({group});
  // The first cycle only stores its reading; the next three send.
  const auto records = run.Consume(3, 30s);
  run.Stop();

  ASSERT_EQ(records.size(), 3u);
  const auto readings = group->Readings();
  auto previous = readings.end();
  for (const auto& record : records) {
    SCOPED_TRACE(record.payload);
    const json message = json::parse(record.payload);
    EXPECT_EQ(message["groupName"], "CPU_Summary");
    EXPECT_EQ(message["guid"], GUID);
    EXPECT_EQ(message["expected_interval"], 1000);
    EXPECT_EQ(message["metrics"].size(), 11u);
    EXPECT_EQ(message["properties"].size(), 1u);
    EXPECT_EQ(message["properties"][0]["property_name"], "new_data");

    // "timestamp" is the start of the measured interval: the grid point of
    // the cycle that sent it, less one interval. The cycle reads after its
    // grid point, the one before it read before.
    const ptime timestamp = ParseTimestamp(message["timestamp"].get<std::string>());
    const auto reading = std::find_if(readings.begin(), readings.end(),
                                      [&](const CycleReading& r) { return r.before >= timestamp + seconds(1); });
    ASSERT_NE(reading, readings.end());
    ASSERT_NE(reading, readings.begin()) << "the first cycle sends nothing";
    // "interval" is the measured time between this cycle's reading and the
    // one before, in milliseconds (cut): however late a busy machine ran
    // either, it lies between the brackets of the two readings.
    const auto earlier = std::prev(reading);
    const auto interval = message["interval"].get<std::int64_t>();
    EXPECT_GE(interval, (reading->before - earlier->after).total_milliseconds() - 1);
    EXPECT_LE(interval, (reading->after - earlier->before).total_milliseconds());
    // One record for each cycle after the first. A cycle that a busy machine
    // started more than a second late takes the grid point it is in, so grid
    // points, not seconds, follow each other.
    if (previous != readings.end()) {
      EXPECT_EQ(earlier, previous) << "a cycle without its record";
    }
    previous = reading;
  }
}
