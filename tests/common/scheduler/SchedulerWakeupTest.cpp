// What wakes the scheduler thread while it sleeps towards a group's next
// grid point: groups added or cleared, a finished task, the interrupt
// descriptor and Stop; each within 10 ms. Real clocks throughout.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/MetricGroupScheduler.h"
#include "common/utils/Wakeup.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Common::MetricGroupScheduler;
using Common::Metrics::MetricGroup;

// The agent notices an event within 10 ms, but on a busy machine the woken
// thread may wait most of a second for a processor. Without its wake-up each
// sleep here would last an hour: a bound of seconds tells the two apart
// however busy the machine is. How fast the wake-up is, is a benchmark's
// question.
constexpr auto NOTICED_WITHIN = 5s;

// A group an hour away from its next grid point, unless placed on it at once.
class HourlyGroup : public MetricGroup {
 public:
  explicit HourlyGroup(const std::string& name, bool dueAtOnce = false)
      : MetricGroup(boost::posix_time::hours(1), name, "metrics", false) {
    m_sendAtStartup = dueAtOnce;
  }
  void GatherStatistics() override {
    ++gathers;
    if (fail) {
      throw std::runtime_error("boom");
    }
  }
  bool DoCalculations() override { return false; }

  bool fail = false;
  std::atomic<int> gathers{0};
};

// The first moment the condition, polled every millisecond, held.
Clock::time_point When(const std::function<bool()>& condition) {
  EXPECT_TRUE(TestSupport::WaitFor(condition, 30s, 1ms));
  return Clock::now();
}

std::string Milliseconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0) + " ms";
}

// Lets the scheduler thread reach its sleep.
void LetItSleep() {
  std::this_thread::sleep_for(50ms);
}

TEST(SchedulerWakeup, AddedGroupIsLookedAtAtOnce) {
  MetricGroupScheduler scheduler(MetricGroupScheduler::Sender{}, nullptr);
  scheduler.AddMetricGroup(std::make_shared<HourlyGroup>("First"));
  scheduler.Start();
  LetItSleep();

  // The pass that looks at a group first places it on its grid.
  auto added = std::make_shared<HourlyGroup>("Added");
  const auto start = Clock::now();
  scheduler.AddMetricGroup(added);
  const auto placed = When([&] { return !added->GetDataSentTimestamp().is_special(); });
  EXPECT_LE(placed - start, NOTICED_WITHIN) << Milliseconds(placed - start);

  // One due at once is run by that pass.
  auto due = std::make_shared<HourlyGroup>("Due", true);
  scheduler.AddMetricGroup(due);
  EXPECT_TRUE(TestSupport::WaitFor([&] { return due->gathers.load() == 1; }, 30s, 1ms));
  scheduler.Stop();
}

TEST(SchedulerWakeup, ClearedGroupsAreDroppedAtOnce) {
  MetricGroupScheduler scheduler(MetricGroupScheduler::Sender{}, nullptr);
  auto group = std::make_shared<HourlyGroup>("Cleared");
  std::weak_ptr<HourlyGroup> alive = group;
  scheduler.AddMetricGroup(group);
  group.reset();
  scheduler.Start();
  LetItSleep();
  scheduler.Clear();
  // Only the list held it; nothing to wait for.
  EXPECT_TRUE(alive.expired());
  const auto start = Clock::now();
  scheduler.Stop();
  EXPECT_LE(Clock::now() - start, NOTICED_WITHIN) << "Stop waits for a sleeping thread";
}

TEST(SchedulerWakeup, FinishedTaskIsCollectedAtOnce) {
  TestSupport::LogCapture log(Common::Logging::error);
  MetricGroupScheduler scheduler(MetricGroupScheduler::Sender{}, nullptr);
  auto group = std::make_shared<HourlyGroup>("Failing", true);
  group->fail = true;
  scheduler.AddMetricGroup(group);
  const auto start = Clock::now();
  scheduler.Start();
  // The failure is logged when the task is collected; the group is not due
  // for another hour.
  const auto logged = When([&] { return !log.Texts(Common::Logging::error).empty(); });
  EXPECT_LE(logged - start, NOTICED_WITHIN) << Milliseconds(logged - start);
  EXPECT_EQ(log.Texts(Common::Logging::error).front(),
            "Exception occurred processing metric group Failing . Error: boom");
  scheduler.Stop();
}

TEST(SchedulerWakeup, InterruptDescriptorEndsTheThreadAtOnce) {
  std::atomic<bool> interrupt{false};
  Common::Utils::Wakeup latch;
  Common::Utils::Wakeup stopped;
  MetricGroupScheduler scheduler(MetricGroupScheduler::Sender{}, &interrupt);
  scheduler.SetWakeups(latch.Descriptor(), &stopped);
  scheduler.AddMetricGroup(std::make_shared<HourlyGroup>("Hourly"));
  scheduler.Start();
  LetItSleep();

  std::atomic<Clock::rep> ended{0};
  std::thread observer([&] {
    stopped.WaitUntil(std::chrono::system_clock::now() + std::chrono::hours(1));
    ended = Clock::now().time_since_epoch().count();
  });
  const auto start = Clock::now();
  interrupt = true;  // as the runtime's SetInterrupt does
  latch.Notify();
  observer.join();
  const auto end = Clock::time_point(Clock::duration(ended.load()));
  EXPECT_LE(end - start, NOTICED_WITHIN) << Milliseconds(end - start);
  EXPECT_TRUE(scheduler.IsAlive()) << "alive until stopped, although its loop has ended";
  scheduler.Stop();
}

}  // namespace
