#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/MetricGroupScheduler.h"
#include "common/utils/Clock.h"
#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;
using boost::posix_time::time_from_string;
using Common::MetricGroupScheduler;
using Common::Metrics::CollectionData;
using Common::Metrics::Metric;
using Common::Metrics::MetricGroup;
using Common::Metrics::Property;
using nlohmann::json;
using TestSupport::ClockOverride;
using TestSupport::LogCapture;

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(10);

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = WAIT_LIMIT) {
  return TestSupport::WaitFor(condition, limit, std::chrono::milliseconds(2));
}

// Lets a task wait until the test opens it (never longer than WAIT_LIMIT, so
// a failing test cannot hang).
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, WAIT_LIMIT, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
};

// A group whose cycle is steered by the test. The hooks are set before the
// scheduler starts; the counters may be read at any time.
class TestGroup : public MetricGroup {
 public:
  explicit TestGroup(const std::string& name, time_duration interval = seconds(1))
      : MetricGroup(interval, name, "metrics", false) {}

  void GatherStatistics() override {
    const int cycle = ++gathers;
    {
      std::lock_guard<std::mutex> lock(mutex);
      gatherTimes.push_back(Common::Utils::Clock::UtcNow());
    }
    if (onGather) {
      onGather(cycle);
    }
  }
  bool DoCalculations() override {
    ++calculations;
    {
      std::lock_guard<std::mutex> lock(mutex);
      newDataSeen.push_back(IsNewData());
    }
    m_metrics.clear();
    m_metrics.push_back({CollectionData(m_name + "_Record", seconds(1), 0.0),
                         {{Metric("Value", 1.0)}, {Property("new_data", IsNewData())}}});
    return calculate;
  }
  void PostProcess() override { ++postProcesses; }

  std::vector<ptime> GatherTimes() {
    std::lock_guard<std::mutex> lock(mutex);
    return gatherTimes;
  }
  std::vector<std::string> NewDataSeen() {
    std::lock_guard<std::mutex> lock(mutex);
    return newDataSeen;
  }

  std::function<void(int cycle)> onGather;
  bool calculate = true;
  std::atomic<int> gathers{0};
  std::atomic<int> calculations{0};
  std::atomic<int> postProcesses{0};

 private:
  std::mutex mutex;
  std::vector<ptime> gatherTimes;
  std::vector<std::string> newDataSeen;  // "new_data" as each cycle's calculation saw it
};

// Stands in for the Kafka client: keeps what each hand-over would queue.
class Recorder {
 public:
  struct Sent {
    std::string topic;
    std::string group;
    ptime observation;
    json records;
  };

  MetricGroupScheduler::Sender AsSender() {
    return [this](const std::string& topic, const MetricGroup& group, const ptime& observation) {
      json records = json::array();
      group.Serialize(records);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_sent.push_back({topic, group.GetName(), observation, std::move(records)});
    };
  }
  std::vector<Sent> Of(const std::string& group) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Sent> out;
    for (const auto& s : m_sent) {
      if (s.group == group) {
        out.push_back(s);
      }
    }
    return out;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sent.size();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Sent> m_sent;
};

ptime T(const std::string& text) {
  return time_from_string("2024-03-05 " + text);
}

// Waits until the scheduler has looked at the group once (its first check
// places it on the grid), so that the next clock step is seen as later.
void WaitForFirstCheck(const MetricGroup& group) {
  ASSERT_TRUE(WaitUntil([&] { return !group.GetDataSentTimestamp().is_special(); }));
}

// Makes the scheduler thread look at its groups again and waits until it has,
// so that a test can tell what a pass did not do. A group added now is placed
// on its grid by the first pass that sees it, and that pass has looked at
// every group added before it, at a time no earlier than now. The probe is
// never due (its grid point is midnight) and sends nothing.
[[nodiscard]] bool PassedOverEveryGroup(MetricGroupScheduler& scheduler) {
  auto probe = std::make_shared<TestGroup>("Probe", boost::posix_time::hours(24));
  probe->calculate = false;
  scheduler.AddMetricGroup(probe);
  return WaitUntil([&] { return !probe->GetDataSentTimestamp().is_special(); });
}

}  // namespace

// Real time: two 1-second groups land on whole seconds, side by side.
TEST(MetricGroupScheduler, RunsLandOnTheGridInParallel) {
  LogCapture log(Common::Logging::debug);
  Recorder recorder;
  auto a = std::make_shared<TestGroup>("A");
  auto b = std::make_shared<TestGroup>("B");
  // In their first cycle each group waits for the other to be inside its
  // cycle too, which only happens when the two run at the same time.
  std::atomic<int> inside{0};
  std::atomic<bool> metInside{true};
  auto rendezvous = [&](int cycle) {
    if (cycle == 1) {
      ++inside;
      if (!WaitUntil([&] { return inside.load() == 2; })) {
        metInside = false;
      }
    }
  };
  a->onGather = rendezvous;
  b->onGather = rendezvous;

  MetricGroupScheduler scheduler(recorder.AsSender(), nullptr);
  scheduler.AddMetricGroup(a);
  scheduler.AddMetricGroup(b);
  scheduler.Start();
  ASSERT_TRUE(WaitUntil([&] { return recorder.Of("A").size() >= 3 && recorder.Of("B").size() >= 3; }));
  scheduler.Stop();

  EXPECT_TRUE(metInside) << "the first cycles of A and B did not overlap";
  // A busy machine may run the scheduler thread late for any one cycle, even
  // past the next grid point, which that cycle then takes in place of its
  // own. A scheduler that wakes late, or an interval late, does so at every
  // cycle: some cycle starts shortly after its grid point, and some cycle
  // follows the one before by one interval.
  time_duration leastLate = boost::posix_time::pos_infin;
  for (const auto& group : {a, b}) {
    SCOPED_TRACE(group->GetName());
    const auto sent = recorder.Of(group->GetName());
    const auto gathered = group->GatherTimes();
    ASSERT_GE(gathered.size(), sent.size());
    time_duration leastStep = boost::posix_time::pos_infin;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const ptime gridPoint = sent[i].observation + seconds(1);
      EXPECT_EQ(gridPoint.time_of_day().fractional_seconds(), 0) << gridPoint;
      EXPECT_GE(gathered[i], gridPoint);
      leastLate = std::min(leastLate, gathered[i] - gridPoint);
      EXPECT_EQ(sent[i].topic, "metrics");
      ASSERT_EQ(sent[i].records.size(), 1u);
      EXPECT_EQ(sent[i].records[0]["groupName"], group->GetName() + "_Record");
      if (i > 0) {
        const time_duration step = sent[i].observation - sent[i - 1].observation;
        EXPECT_GE(step, seconds(1));
        leastStep = std::min(leastStep, step);
      }
    }
    EXPECT_EQ(leastStep, seconds(1)) << "no cycle followed the one before by one interval";
    EXPECT_EQ(group->postProcesses.load(), group->calculations.load());
    EXPECT_TRUE(
        log.Contains(Common::Logging::debug, "Time to send group " + group->GetName() + " (Interval: 00:00:01)"));
  }
  EXPECT_LT(leastLate, milliseconds(500)) << "no cycle started shortly after its grid point";
}

TEST(MetricGroupScheduler, FailedCycleIsLoggedAndDueOneIntervalAfterItsLaunch) {
  ClockOverride clock(T("10:00:00.500"));
  LogCapture log(Common::Logging::warning);
  Recorder recorder;
  auto group = std::make_shared<TestGroup>("Failing");
  group->onGather = [](int cycle) {
    if (cycle == 1) {
      throw std::runtime_error("boom");
    }
  };
  MetricGroupScheduler scheduler(recorder.AsSender(), nullptr);
  scheduler.AddMetricGroup(group);
  scheduler.Start();
  WaitForFirstCheck(*group);
  EXPECT_EQ(group->gathers.load(), 0) << "not due between grid points";

  clock.Set(T("10:00:01.200"));
  ASSERT_TRUE(WaitUntil([&] { return !log.Texts(Common::Logging::error).empty(); }));
  EXPECT_EQ(log.Texts(Common::Logging::error),
            std::vector<std::string>{"Exception occurred processing metric group Failing . Error: boom"});
  EXPECT_EQ(group->GetDataSentTimestamp(), T("10:00:01.200")) << "a failed cycle keeps its launch time";
  EXPECT_EQ(recorder.Count(), 0u);

  // A completed cycle would be due now (more than 1 s after 10:00:01); the
  // failed one is not, until 1 s after its launch.
  clock.Set(T("10:00:02.100"));
  ASSERT_TRUE(PassedOverEveryGroup(scheduler));
  EXPECT_EQ(group->GetDataSentTimestamp(), T("10:00:01.200")) << "launched again";
  EXPECT_EQ(group->gathers.load(), 1);

  clock.Set(T("10:00:02.250"));
  ASSERT_TRUE(WaitUntil([&] { return group->GetDataSentTimestamp() == T("10:00:02"); }));
  const auto sent = recorder.Of("Failing");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].observation, T("10:00:01"));
  EXPECT_EQ(group->gathers.load(), 2);
  scheduler.Stop();
  EXPECT_EQ(log.Texts(Common::Logging::error).size(), 1u);
}

TEST(MetricGroupScheduler, OverrunningCycleWarnsOncePerHourAndRunsAgainOnceCollected) {
  ClockOverride clock(T("10:00:00.500"));
  LogCapture log(Common::Logging::warning);
  Recorder recorder;
  Gate gate;
  auto group = std::make_shared<TestGroup>("Slow");
  group->onGather = [&](int cycle) {
    if (cycle == 1) {
      gate.Pass();
    }
  };
  MetricGroupScheduler scheduler(recorder.AsSender(), nullptr);
  scheduler.AddMetricGroup(group);
  scheduler.Start();
  WaitForFirstCheck(*group);

  clock.Set(T("10:00:01.010"));
  ASSERT_TRUE(WaitUntil([&] { return group->gathers.load() == 1; }));
  const std::string warning = "Metric Group Slow was not finished when it's next scheduled interval occurred.";
  clock.Set(T("10:00:02.500"));
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Common::Logging::warning, warning) == 1; }));
  clock.Set(T("10:00:03.500"));
  ASSERT_TRUE(PassedOverEveryGroup(scheduler));
  EXPECT_EQ(log.Count(Common::Logging::warning, warning), 1u) << "once per UTC hour";
  clock.Set(T("11:00:00.100"));
  ASSERT_TRUE(WaitUntil([&] { return log.Count(Common::Logging::warning, warning) == 2; }));
  EXPECT_EQ(group->gathers.load(), 1) << "no second task while the first runs";

  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return recorder.Of("Slow").size() == 2; }));
  const auto sent = recorder.Of("Slow");
  EXPECT_EQ(sent[0].observation, T("10:00:00"));
  EXPECT_EQ(sent[1].observation, T("10:59:59")) << "the next cycle takes the latest grid point";
  scheduler.Stop();
  EXPECT_EQ(log.Count(Common::Logging::warning, warning), 2u);
}

TEST(MetricGroupScheduler, CycleWithNothingToSendStillMovesOnAndUpdatesNewData) {
  ClockOverride clock(T("10:59:59.500"));
  Recorder recorder;
  auto group = std::make_shared<TestGroup>("Quiet");
  group->calculate = false;
  MetricGroupScheduler scheduler(recorder.AsSender(), nullptr);
  scheduler.AddMetricGroup(group);
  scheduler.Start();
  WaitForFirstCheck(*group);

  // Each completed cycle moves the group to its grid point and sets the
  // new-data flag from it: 11:00:00 starts an hour, 11:00:01 does not.
  for (const char* now : {"11:00:00.010", "11:00:01.010", "11:00:02.010"}) {
    clock.Set(T(now));
    const ptime gridPoint = T(std::string(now).substr(0, 8));
    ASSERT_TRUE(WaitUntil([&] { return group->GetDataSentTimestamp() == gridPoint; })) << now;
  }
  ASSERT_TRUE(WaitUntil([&] { return group->calculations.load() == 3; }));
  scheduler.Stop();
  EXPECT_EQ(group->NewDataSeen(), (std::vector<std::string>{"true", "true", "false"}));
  EXPECT_EQ(group->postProcesses.load(), 0);
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST(MetricGroupScheduler, InterruptBetweenStepsSendsNothingAndNothingWaits) {
  ClockOverride clock(T("10:00:00.500"));
  Recorder recorder;
  std::atomic<bool> interrupt{false};
  Gate gate;
  std::atomic<bool> blockedInside{false};
  std::atomic<bool> blockedPassed{false};
  auto blocked = std::make_shared<TestGroup>("Blocked");
  blocked->onGather = [&](int) {
    blockedInside = true;
    gate.Pass();
    blockedPassed = true;
  };
  auto interrupting = std::make_shared<TestGroup>("Interrupting");
  interrupting->onGather = [&](int) {
    WaitUntil([&] { return blockedInside.load(); });
    interrupt = true;  // as the termination signal handler does
  };
  {
    MetricGroupScheduler scheduler(recorder.AsSender(), &interrupt);
    scheduler.AddMetricGroup(blocked);
    scheduler.AddMetricGroup(interrupting);
    scheduler.Start();
    WaitForFirstCheck(*interrupting);
    clock.Set(T("10:00:01.010"));
    ASSERT_TRUE(WaitUntil([&] { return interrupt.load(); }));

    EXPECT_TRUE(scheduler.IsAlive()) << "alive until stopped, although its loop has ended";
    // The blocked task is still running: Stop must not wait for it.
    scheduler.Stop();
    EXPECT_FALSE(blockedPassed.load()) << "Stop waited for a task after the interrupt";
    EXPECT_FALSE(scheduler.IsAlive());
    gate.Open();
    // Destroying the scheduler waits for the blocked task, which sees the
    // flag after its GatherStatistics and returns.
  }
  EXPECT_EQ(interrupting->calculations.load(), 0);
  EXPECT_EQ(blocked->calculations.load(), 0);
  EXPECT_EQ(recorder.Count(), 0u);
  EXPECT_EQ(interrupting->GetDataSentTimestamp(), T("10:00:01.010")) << "an interrupted cycle keeps its launch time";
  EXPECT_EQ(blocked->GetDataSentTimestamp(), T("10:00:01.010"));
}

TEST(MetricGroupScheduler, ClearWhileATaskRunsLetsItFinishAndBeCollected) {
  ClockOverride clock(T("10:00:00.500"));
  LogCapture log(Common::Logging::warning);
  Recorder recorder;
  Gate gate;
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto cleared = std::make_shared<TestGroup>("Cleared");
  cleared->onGather = [&gate, counter](int) {
    ++*counter;
    gate.Pass();
    throw std::runtime_error("late failure");
  };
  std::weak_ptr<TestGroup> clearedAlive = cleared;
  auto kept = std::make_shared<TestGroup>("Kept");

  MetricGroupScheduler scheduler(recorder.AsSender(), nullptr);
  scheduler.AddMetricGroup(cleared);
  scheduler.Start();
  WaitForFirstCheck(*cleared);
  clock.Set(T("10:00:01.010"));
  ASSERT_TRUE(WaitUntil([&] { return counter->load() == 1; }));

  scheduler.Clear();
  scheduler.AddMetricGroup(kept);
  cleared.reset();  // from now on only the running task holds the group
  EXPECT_FALSE(clearedAlive.expired());
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return clearedAlive.expired(); })) << "collected task still holds the group";
  EXPECT_EQ(log.Texts(Common::Logging::error),
            std::vector<std::string>{"Exception occurred processing metric group Cleared . Error: late failure"});

  WaitForFirstCheck(*kept);
  clock.Set(T("10:00:05.010"));
  ASSERT_TRUE(WaitUntil([&] { return recorder.Of("Kept").size() == 1; }));
  scheduler.Stop();
  EXPECT_EQ(counter->load(), 1) << "a cleared group is no longer run";
  EXPECT_EQ(recorder.Of("Kept")[0].observation, T("10:00:04"));
}

TEST(MetricGroupScheduler, StartStopAndAlive) {
  MetricGroupScheduler scheduler(MetricGroupScheduler::Sender{}, nullptr);
  EXPECT_FALSE(scheduler.IsAlive());
  scheduler.Stop();  // never started: nothing to do
  scheduler.Start();
  EXPECT_TRUE(scheduler.IsAlive());
  try {
    scheduler.Start();
    ADD_FAILURE() << "second Start did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Attempt to start scheduler thread when it was already running");
  }
  scheduler.Stop();
  EXPECT_FALSE(scheduler.IsAlive());
  scheduler.Start();
  EXPECT_TRUE(scheduler.IsAlive());
}

// A cycle stuck in the kernel (a file system that never answers): neither a
// stop at the end of the run time (interrupt flag set) nor one without the
// flag (the scheduler replaced) waits for it longer than the stop wait. The
// task is left behind with a log line, and when it returns at last it sends
// nothing and lets go of its group.
TEST(MetricGroupScheduler, StuckTaskIsLeftBehindAtTheStop) {
  using namespace std::chrono_literals;
  for (const bool interrupted : {true, false}) {
    SCOPED_TRACE(interrupted ? "end of the run time" : "stop without the interrupt flag");
    ClockOverride clock(T("10:00:00.500"));
    LogCapture log(Common::Logging::warning);
    Recorder recorder;
    std::atomic<bool> interrupt{false};
    Gate gate;
    std::atomic<bool> inside{false};
    std::atomic<bool> passed{false};
    auto stuck = std::make_shared<TestGroup>("Stuck");
    stuck->onGather = [&](int) {
      inside = true;
      gate.Pass();
      passed = true;
    };
    const std::size_t leftBefore = Common::LeftBehindTaskCount();

    auto scheduler = std::make_unique<MetricGroupScheduler>(recorder.AsSender(), &interrupt);
    scheduler->SetTaskStopWait(200ms);
    scheduler->AddMetricGroup(stuck);
    scheduler->Start();
    WaitForFirstCheck(*stuck);
    clock.Set(T("10:00:01.010"));
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
    if (interrupted) {
      interrupt = true;
    }
    const auto stopping = std::chrono::steady_clock::now();
    scheduler.reset();
    const auto took = std::chrono::steady_clock::now() - stopping;
    EXPECT_FALSE(passed.load()) << "the stop waited for the stuck task";
    // The wait set, not the default one, however busy the machine.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, Common::SCHEDULER_TASK_STOP_WAIT);
    EXPECT_EQ(log.Texts(Common::Logging::warning),
              std::vector<std::string>{"Metric group Stuck did not finish its collection within 200 ms of the "
                                       "scheduler's stop. Its task is left behind."});
    EXPECT_EQ(Common::LeftBehindTaskCount(), leftBefore + 1);

    // It returns after its scheduler is gone.
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] { return stuck.use_count() == 1; })) << "the task still holds its group";
    EXPECT_EQ(stuck->calculations.load(), 0) << "a task left behind goes no further";
    EXPECT_EQ(recorder.Count(), 0u);
  }
}

// Real clock: a cycle that overruns its interval. The pass that collects it
// has already looked at the group (due, still running), so nothing else would
// wake the scheduler before the next hour; the next cycle must start at once.
TEST(MetricGroupScheduler, OverrunCollectedStartsTheNextCycleAtOnce) {
  using namespace std::chrono_literals;
  auto slow = std::make_shared<TestGroup>("Slow", milliseconds(200));
  std::atomic<std::chrono::steady_clock::time_point> firstEnded{};
  std::atomic<std::chrono::steady_clock::time_point> secondStarted{};
  slow->onGather = [&](int cycle) {
    if (cycle == 1) {
      std::this_thread::sleep_for(500ms);
      firstEnded = std::chrono::steady_clock::now();
    } else if (cycle == 2) {
      secondStarted = std::chrono::steady_clock::now();
    }
  };
  MetricGroupScheduler scheduler(MetricGroupScheduler::Sender{}, nullptr);
  scheduler.AddMetricGroup(slow);
  scheduler.Start();
  ASSERT_TRUE(WaitUntil([&] { return slow->gathers.load() >= 2; })) << "the next cycle did not start after the overrun";
  scheduler.Stop();
  // Taken inside the two cycles, not when this thread happened to look.
  EXPECT_LT(secondStarted.load() - firstEnded.load(), 1s);
}

// A stop that leaves a stuck cycle behind, then a restart of the same
// scheduler: the group is due many times while the old cycle is stuck, yet no
// second cycle runs beside it; once it ends, the group runs again.
TEST(MetricGroupScheduler, RestartAfterATaskWasLeftBehindRunsNoSecondCycle) {
  using namespace std::chrono_literals;
  LogCapture log(Common::Logging::warning);
  Gate gate;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto stuck = std::make_shared<TestGroup>("Stuck", milliseconds(50));
  stuck->onGather = [&](int cycle) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (cycle == 1) {
      gate.Pass();
    }
    --running;
  };
  MetricGroupScheduler scheduler(MetricGroupScheduler::Sender{}, nullptr);
  scheduler.SetTaskStopWait(100ms);
  scheduler.AddMetricGroup(stuck);
  scheduler.Start();
  ASSERT_TRUE(WaitUntil([&] { return running.load() == 1; }));
  // The hourly overrun warning may come first; the stop's line is the one
  // that matters.
  const auto leftBehindLines = [&log] {
    std::vector<std::string> lines;
    for (const auto& text : log.Texts(Common::Logging::warning)) {
      if (text.find("left behind") != std::string::npos) {
        lines.push_back(text);
      }
    }
    return lines;
  };
  scheduler.Stop();
  EXPECT_EQ(leftBehindLines(),
            std::vector<std::string>{"Metric group Stuck did not finish its collection within 100 ms of the "
                                     "scheduler's stop. Its task is left behind."});

  // A launch marks the group at once, in the pass that starts it.
  const ptime launched = stuck->GetDataSentTimestamp();
  scheduler.Start();
  // Passes in which the group is due (its interval ran out long ago).
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(PassedOverEveryGroup(scheduler));
  }
  EXPECT_EQ(stuck->GetDataSentTimestamp(), launched) << "a second cycle started beside the one left behind";
  EXPECT_EQ(stuck->gathers.load(), 1);

  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return stuck->gathers.load() >= 3; })) << "the group did not run again";
  scheduler.Stop();
  EXPECT_EQ(most.load(), 1) << "two cycles of the group ran at once";
  EXPECT_EQ(leftBehindLines().size(), 1u) << "the left-behind task is not left behind twice";
}
