#include "common/MetricGroupScheduler.h"

#include <algorithm>
#include <exception>
#include <iterator>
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

std::atomic<std::size_t>& LeftBehind() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace

// A task may outlive its scheduler (left behind while stuck in the kernel).
// From the moment the scheduler lets go of it, it reads as interrupted and
// never touches the interrupt flag again, which its owner may release.
class MetricGroupScheduler::TaskLink {
 public:
  explicit TaskLink(const std::atomic<bool>* interrupt) : m_interrupt(interrupt) {}
  bool Interrupted() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_released || IsSet(m_interrupt);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_interrupt = nullptr;
  }

 private:
  mutable std::mutex m_mutex;
  const std::atomic<bool>* m_interrupt;
  bool m_released = false;
};

namespace {

using TaskLink = MetricGroupScheduler::TaskLink;

// One cycle of one group. Runs on a thread of its own; the scheduler starts
// no second cycle of the group before this one has been collected, so the
// group's cycle state is this task's alone (only its last-sent time is
// shared, and the group guards it).
void SerializeAsync(const MetricGroupScheduler::Sender* sender, MetricGroup& group, ptime launchTime,
                    const TaskLink& link) {
  Common::Utils::NameThisThread("darnu-collect");
  const ptime gridPoint = group.GetGridPoint(launchTime);
  if (link.Interrupted()) {
    return;
  }
  try {
    group.GatherStatistics();
    if (link.Interrupted()) {
      return;
    }
    if (group.DoCalculations()) {
      if (link.Interrupted()) {
        return;
      }
      if (sender != nullptr && *sender) {
        group.PostProcess();
        (*sender)(group.GetStreamTopic(), group, gridPoint - group.GetCollectionInterval());
      }
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(FailureText(group, e.what()));
  } catch (...) {
    throw std::runtime_error(FailureText(group, "unknown exception"));
  }
  // Only a completed cycle moves the group onto its grid point; a failed or
  // interrupted one leaves the launch time, so the group is due again one
  // interval after that launch.
  group.SetDataSentTimestamp(gridPoint);
  group.SetNewData(group.IsNewHour(gridPoint));
}

// The body of a collect task's thread. The group and the sender are
// released before the end is reported, so that a collected task holds
// nothing of its owner's; then the result is set, the flag raised and the
// scheduler thread woken, however the cycle ended.
void RunTask(std::shared_ptr<const MetricGroupScheduler::Sender> sender, std::shared_ptr<MetricGroup> group,
             ptime launchTime, std::shared_ptr<TaskLink> link, std::shared_ptr<Utils::Wakeup> wakeup,
             std::shared_ptr<std::atomic<bool>> finished, std::promise<void> result) {
  std::exception_ptr failure;
  try {
    SerializeAsync(sender.get(), *group, launchTime, *link);
  } catch (...) {
    failure = std::current_exception();
  }
  group.reset();
  sender.reset();
  link.reset();
  if (failure) {
    result.set_exception(failure);
  } else {
    result.set_value();
  }
  finished->store(true);
  wakeup->Notify();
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
      m_interrupt(interrupt),
      m_link(std::make_shared<TaskLink>(interrupt)) {}

MetricGroupScheduler::~MetricGroupScheduler() {
  Stop();
  // The thread is gone: what is left in m_futures are tasks that the
  // interrupt flag told to return, or tasks left behind by the thread.
  FinishTasks(false);
  m_link->Release();
}

std::size_t LeftBehindTaskCount() {
  return LeftBehind().load();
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
    std::promise<void> promise;
    auto result = promise.get_future();
    // Detached: a task stuck in the kernel must never hold up whoever drops
    // the scheduler (see FinishTasks).
    std::thread(RunTask, m_sender, group, launchTime, m_link, m_wakeup, finished, std::move(promise)).detach();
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
    const bool collected = CheckForFailedTasks();
    if (!m_alive) {
      break;
    }
    if (collected) {
      // A group whose task has just been collected may have been due during
      // the pass (an overrunning cycle): it starts now, not at the time
      // the pass computed without it.
      continue;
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
  // Collected now rather than at the next start, so that a failure of the
  // last cycles is still logged and a restarted scheduler finds no stale
  // entries.
  FinishTasks(true);
}

void MetricGroupScheduler::FinishTasks(bool log) {
  const auto until = std::chrono::steady_clock::now() + m_taskStopWait;
  for (auto& entry : m_futures) {
    if (!entry.second.leftBehind) {
      entry.second.result.wait_until(until);
    }
  }
  for (auto it = m_futures.begin(); it != m_futures.end();) {
    if (it->second.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      if (log) {
        ++it;
      } else {
        it = m_futures.erase(it);
      }
      continue;
    }
    if (!it->second.leftBehind) {
      Log::Get()(Common::Logging::warning)
          << "Metric group " << it->first->GetName() << " did not finish its collection within "
          << std::chrono::duration_cast<std::chrono::milliseconds>(m_taskStopWait).count()
          << " ms of the scheduler's stop. Its task is left behind.";
      LeftBehind().fetch_add(1);
      it->second.leftBehind = true;
    }
    // Kept while the scheduler lives: its group is not started again (a
    // restart) until the task has ended and been collected.
    it = log ? std::next(it) : m_futures.erase(it);
  }
  if (log) {
    CheckForFailedTasks();
  }
}

bool MetricGroupScheduler::CheckForFailedTasks() {
  bool collected = false;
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
    collected = true;
  }
  return collected;
}

}  // namespace Common
