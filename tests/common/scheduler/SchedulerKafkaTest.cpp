#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// The host's CPU group, noting the grid point of every cycle it runs.
class CpuGroupWithGridPoints : public System::Groups::CPUProcessorGroup {
 public:
  using CPUProcessorGroup::CPUProcessorGroup;
  void GatherStatistics() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_gridPoints.push_back(GetGridPoint(Common::Utils::Clock::UtcNow()));
    }
    CPUProcessorGroup::GatherStatistics();
  }
  std::vector<ptime> GridPoints() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_gridPoints;
  }

 private:
  std::mutex m_mutex;
  std::vector<ptime> m_gridPoints;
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

  auto group = std::make_shared<CpuGroupWithGridPoints>(seconds(1), "CPU", "metrics", false);
  run.Start({group});
  // The first cycle only stores its reading; the next three send.
  const auto records = run.Consume(3, 30s);
  run.Stop();

  ASSERT_EQ(records.size(), 3u);
  const auto gridPoints = group->GridPoints();
  ptime previous;
  for (const auto& record : records) {
    SCOPED_TRACE(record.payload);
    const json message = json::parse(record.payload);
    EXPECT_EQ(message["groupName"], "CPU_Summary");
    EXPECT_EQ(message["guid"], GUID);
    EXPECT_EQ(message["expected_interval"], 1000);
    // The measured time between two readings, each taken just after its
    // grid point.
    const auto interval = message["interval"].get<std::int64_t>();
    EXPECT_GE(interval, 800);
    EXPECT_LE(interval, 1200);
    EXPECT_EQ(message["metrics"].size(), 11u);
    EXPECT_EQ(message["properties"].size(), 1u);
    EXPECT_EQ(message["properties"][0]["property_name"], "new_data");

    // "timestamp" is the start of the measured interval: the grid point of
    // the cycle that sent it, less one interval.
    const ptime timestamp = ParseTimestamp(message["timestamp"].get<std::string>());
    EXPECT_NE(std::find(gridPoints.begin(), gridPoints.end(), timestamp + seconds(1)), gridPoints.end());
    if (!previous.is_not_a_date_time()) {
      EXPECT_EQ(timestamp - previous, seconds(1));
    }
    previous = timestamp;
  }
}
