#include "common/MetricGroupScheduler.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/Kafka/KafkaClient.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/ThreadName.h"
#include "common/utils/Wakeup.h"

namespace Common {

using boost::posix_time::ptime;
using Common::Logging::Log;
using Metrics::MetricGroup;

namespace {

bool IsSet(const std::atomic<bool>* flag) {
  return flag != nullptr && flag->load();
}

std::string FailureText(const MetricGroup& group, const std::string& reason) {
  return "Exception occurred processing metric group " + group.GetName() + " . Error: " + reason;
}

// Raised when a collect task returns, however it returns: the scheduler
// thread then collects it and sees the group's new last-sent time.
class TaskEnd {
 public:
  TaskEnd(std::shared_ptr<Utils::Wakeup> wakeup, std::shared_ptr<std::atomic<bool>> finished)
      : m_wakeup(std::move(wakeup)), m_finished(std::move(finished)) {}
  ~TaskEnd() {
    m_finished->store(true);
    m_wakeup->Notify();
  }
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;

 private:
  std::shared_ptr<Utils::Wakeup> m_wakeup;
  std::shared_ptr<std::atomic<bool>> m_finished;
};

// One cycle of one group. Runs on a thread of its own; the scheduler starts
// no second cycle of the group before this one has been collected, so the
// group's cycle state is this task's alone (only its last-sent time is
// shared, and the group guards it).
void SerializeAsync(std::shared_ptr<const MetricGroupScheduler::Sender> sender, std::shared_ptr<MetricGroup> group,
                    ptime launchTime, const std::atomic<bool>* interrupt, std::shared_ptr<Utils::Wakeup> wakeup,
                    std::shared_ptr<std::atomic<bool>> finished) {
  const TaskEnd end(std::move(wakeup), std::move(finished));
  Common::Utils::NameThisThread("darnu-collect");
  const ptime gridPoint = group->GetGridPoint(launchTime);
  if (IsSet(interrupt)) {
    return;
  }
  try {
    group->GatherStatistics();
    if (IsSet(interrupt)) {
      return;
    }
    if (group->DoCalculations()) {
      if (IsSet(interrupt)) {
        return;
      }
      if (sender && *sender) {
        group->PostProcess();
        (*sender)(group->GetStreamTopic(), *group, gridPoint - group->GetCollectionInterval());
      }
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(FailureText(*group, e.what()));
  } catch (...) {
    throw std::runtime_error(FailureText(*group, "unknown exception"));
  }
  // Only a completed cycle moves the group onto its grid point; a failed or
  // interrupted one leaves the launch time, so the group is due again one
  // interval after that launch.
  group->SetDataSentTimestamp(gridPoint);
  group->SetNewData(group->IsNewHour(gridPoint));
}

// The start of the UTC hour after the given time: when the hourly overrun
// warning may be due again.
ptime NextHour(const ptime& time) {
  return ptime(time.date(), boost::posix_time::hours(time.time_of_day().hours() + 1));
}

ptime Earlier(const ptime& a, const ptime& b) {
  if (a.is_special()) {
    return b;
  }
  if (b.is_special()) {
    return a;
  }
  return b < a ? b : a;
}

}  // namespace

MetricGroupScheduler::MetricGroupScheduler(std::shared_ptr<Kafka::KafkaClient> client,
                                           const std::atomic<bool>* interrupt)
    : MetricGroupScheduler(
          client ? Sender([client](const std::string& topic, const MetricGroup& group, const ptime& observationTime) {
            client->SerializeObjectToStream(topic, &group, observationTime);
          })
                 : Sender{},
          interrupt) {}

MetricGroupScheduler::MetricGroupScheduler(Sender sender, const std::atomic<bool>* interrupt)
    : m_sender(std::make_shared<const Sender>(std::move(sender))),
      m_wakeup(std::make_shared<Utils::Wakeup>()),
      m_interrupt(interrupt) {}

MetricGroupScheduler::~MetricGroupScheduler() {
  Stop();
  // Whatever is left in m_futures (tasks abandoned because of the interrupt
  // flag) is waited for by the futures' destructors.
}

void MetricGroupScheduler::SetWakeups(int interruptDescriptor, Utils::Wakeup* onStop) {
  m_interruptDescriptor.store(interruptDescriptor);
  m_onStop.store(onStop);
}

void MetricGroupScheduler::Start() {
  if (IsAlive()) {
    throw std::runtime_error("Attempt to start scheduler thread when it was already running");
  }
  if (m_schedThread && m_schedThread->joinable()) {
    // A thread that ended on its own (interrupt) without Stop.
    m_schedThread->join();
  }
  m_alive = true;
  m_schedThread = std::make_unique<std::thread>(&MetricGroupScheduler::SchedulerThread, this);
}

void MetricGroupScheduler::Stop() {
  m_alive = false;
  m_wakeup->Notify();
  if (m_schedThread && m_schedThread->joinable()) {
    m_schedThread->join();
  }
}

bool MetricGroupScheduler::IsAlive() const {
  return m_alive && m_schedThread && m_schedThread->joinable();
}

void MetricGroupScheduler::Clear() {
  {
    std::lock_guard<std::mutex> lock(m_groupMutex);
    m_groups.clear();
  }
  m_wakeup->Notify();
}

void MetricGroupScheduler::AddMetricGroup(std::shared_ptr<MetricGroup> group) {
  {
    std::lock_guard<std::mutex> lock(m_groupMutex);
    m_groups.push_back(std::move(group));
  }
  m_wakeup->Notify();
}

bool MetricGroupScheduler::Interrupted() const {
  return IsSet(m_interrupt);
}

void MetricGroupScheduler::Launch(const std::shared_ptr<MetricGroup>& group) {
  const ptime launchTime = Common::Utils::Clock::UtcNow();
  group->SetDataSentTimestamp(launchTime);
  Log::Get()(Common::Logging::debug) << "Time to send group " << group->GetName() << " (Interval: "
                                     << boost::posix_time::to_simple_string(group->GetCollectionInterval()) << ")";
  try {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto result =
        std::async(std::launch::async, SerializeAsync, m_sender, group, launchTime, m_interrupt, m_wakeup, finished);
    m_futures.emplace(group, Task{std::move(result), std::move(finished)});
  } catch (const std::system_error& e) {
    // No thread for the task (resources exhausted): the cycle is lost like a
    // failed one and the group is due again one interval after this launch.
    Log::Get()(Common::Logging::error) << FailureText(*group, e.what());
  }
}

void MetricGroupScheduler::SchedulerThread() {
  Common::Utils::NameThisThread("darnu-scheduler");
  SchedulerLoop();
  // The owner's supervision notices a scheduler that is no longer running.
  if (Utils::Wakeup* onStop = m_onStop.load()) {
    onStop->Notify();
  }
}

ptime MetricGroupScheduler::Pass() {
  ptime wakeAt;
  std::lock_guard<std::mutex> lock(m_groupMutex);
  for (const auto& group : m_groups) {
    try {
      if (!group->IsTimeToSend()) {
        wakeAt = Earlier(wakeAt, group->GetNextSendTime());
        continue;
      }
      if (m_futures.count(group) != 0) {
        group->LogCollectionNotFinishedWithinInterval();
        // Due, but still running: its task wakes the thread when it ends;
        // until then only the hourly warning may be due again.
        wakeAt = Earlier(wakeAt, NextHour(Common::Utils::Clock::UtcNow()));
        continue;
      }
      Launch(group);
      wakeAt = Earlier(wakeAt, group->GetNextSendTime());
    } catch (const std::exception& e) {
      // Only a clock that cannot be turned into a calendar time gets
      // here; the other groups still run.
      Log::Get()(Common::Logging::error) << FailureText(*group, e.what());
      wakeAt = Earlier(wakeAt, Common::Utils::Clock::UtcNow() +
                                   boost::posix_time::milliseconds(SCHEDULER_THREAD_SLEEP_TIME.count()));
    }
  }
  return wakeAt;
}

void MetricGroupScheduler::Sleep(const ptime& until) {
  using SystemTime = Utils::Wakeup::SystemTime;
  const auto now = std::chrono::system_clock::now();
  SystemTime deadline = SystemTime::max();
  if (!until.is_special()) {
    // UTC is the system clock, unless a replacement runs it; the distance to
    // the due time is then taken on the system clock.
    const ptime reference =
        Common::Utils::Clock::UtcReplaced() ? Common::Utils::Clock::UtcNow() : boost::posix_time::from_time_t(0);
    const SystemTime base = Common::Utils::Clock::UtcReplaced() ? now : SystemTime{};
    deadline = base + std::chrono::microseconds((until - reference).total_microseconds());
  }
  if (Common::Utils::Clock::UtcReplaced()) {
    deadline = std::min<SystemTime>(deadline, now + SCHEDULER_THREAD_SLEEP_TIME);
  }
  m_wakeup->WaitUntil(deadline, m_interruptDescriptor.load());
}

void MetricGroupScheduler::SchedulerLoop() {
  if (!m_alive) {
    return;
  }
  while (!Interrupted()) {
    const ptime wakeAt = Pass();
    CheckForFailedTasks();
    if (!m_alive) {
      break;
    }
    Sleep(wakeAt);
    if (!m_alive) {
      break;
    }
  }
  if (Interrupted()) {
    // Termination: the tasks see the flag at their next check and return
    // without sending; nobody waits for them here.
    return;
  }
  for (auto& entry : m_futures) {
    entry.second.result.wait();
  }
  // Collected now rather than at the next start, so that a failure of the
  // last cycles is still logged and a restarted scheduler finds no stale
  // entries.
  CheckForFailedTasks();
}

void MetricGroupScheduler::CheckForFailedTasks() {
  for (auto it = m_futures.begin(); it != m_futures.end();) {
    // A task that has raised its flag is about to return: its result is
    // taken at once, waiting the few instructions that are left.
    if (!it->second.finished->load() &&
        it->second.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ++it;
      continue;
    }
    try {
      it->second.result.get();
    } catch (const std::exception& e) {
      Log::Get()(Common::Logging::error) << e.what();
    } catch (...) {
      Log::Get()(Common::Logging::error) << FailureText(*it->first, "unknown exception");
    }
    it = m_futures.erase(it);
  }
}

}  // namespace Common
