#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "common/metrics/MetricGroup.h"

namespace Common {

namespace Kafka {
class KafkaClient;
}

namespace Utils {
class Wakeup;
}

// How often the scheduler thread looks again when it cannot sleep until a
// known moment: while the UTC clock is a replacement that may jump without
// notice, and after a group failed to say whether it is due.
inline constexpr std::chrono::milliseconds SCHEDULER_THREAD_SLEEP_TIME{10};
// How long stopping the scheduler waits for the collect tasks still running.
// A task that takes longer (stuck in the kernel on a file system that does not
// answer) is left behind, so that neither the end of the run nor a
// replacement of the scheduler can hang on it.
inline constexpr std::chrono::milliseconds SCHEDULER_TASK_STOP_WAIT{5000};

// Collect tasks left behind by stopped schedulers in this process. While
// one may still run, the process must end without destroying its static
// objects under it (std::_Exit after flushing).
std::size_t LeftBehindTaskCount();

// Runs the metric groups on their UTC-aligned intervals. A thread of its own
// looks at every group each pass, starts one asynchronous task per due group,
// and then sleeps until the earliest moment a group is due again; adding or
// clearing groups, a finished task, Stop and the interrupt descriptor
// (SetWakeups) wake it earlier. The task reads, computes and post-processes
// the group's records and hands the group to the Kafka client with its topic
// and the start of the measured interval. A group never has two tasks at
// once: while its task has not been collected it is skipped, with a warning at
// most once per UTC hour.
//
// Each task runs on a detached thread of its own and owns a shared pointer to
// its group and a copy of the sender, so Clear may drop a group at any time:
// the task goes on with its own reference and releases it before it reports
// its end. Clear and AddMetricGroup never wait for a task. Stop waits for
// running tasks unless the interrupt flag is set, and destroying the
// scheduler waits for the rest (they return at their next interrupt check),
// each time at most SCHEDULER_TASK_STOP_WAIT: a task still running then is
// left behind with a log line, and a restarted scheduler starts no cycle of
// its group until it has ended. A task left behind never reads the interrupt
// flag again (it counts as interrupted and sends nothing), so the flag need
// only outlive the scheduler.
//
// Threads: the owner calls SetWakeups, Start, Stop, IsAlive, Clear and
// AddMetricGroup; the scheduler thread alone touches the map of tasks; the
// group list is guarded by m_groupMutex, which the scheduler thread holds for
// a whole pass (never while it sleeps).
class MetricGroupScheduler {
 public:
  // Where a finished cycle goes: topic, group, observation time (the grid
  // point less one interval). Throws to fail the cycle.
  using Sender = std::function<void(const std::string& topic, const Metrics::MetricGroup& group,
                                    const boost::posix_time::ptime& observationTime)>;

  // The interrupt flag may be null (never set). The flag, when given, must
  // outlive the scheduler.
  MetricGroupScheduler(std::shared_ptr<Kafka::KafkaClient> client, const std::atomic<bool>* interrupt);
  // Hands groups to the given sender instead of a Kafka client; an empty
  // sender means no client: cycles are computed but nothing is handed over.
  MetricGroupScheduler(Sender sender, const std::atomic<bool>* interrupt);
  ~MetricGroupScheduler();
  MetricGroupScheduler(const MetricGroupScheduler&) = delete;
  MetricGroupScheduler& operator=(const MetricGroupScheduler&) = delete;

  // Wake-ups beyond the scheduler's own, set before Start: a descriptor that
  // becomes readable when the interrupt flag is set (-1: none; the flag is
  // then looked at whenever the thread wakes for another reason), and a
  // wake-up to raise when the scheduler thread ends (may be null).
  void SetWakeups(int interruptDescriptor, Utils::Wakeup* onStop);

  // Throws "Attempt to start scheduler thread when it was already running"
  // while running.
  void Start();
  // Ends the thread within one pass and, unless the interrupt flag is set,
  // waits for the running tasks and logs their failures.
  void Stop();
  // True from Start until Stop, also after the thread left its loop because
  // of the interrupt flag.
  bool IsAlive() const;
  // Drops every group; their running tasks finish on their own.
  void Clear();
  void AddMetricGroup(std::shared_ptr<Metrics::MetricGroup> group);

  // How long stopping waits for running tasks (tests shorten it).
  void SetTaskStopWait(std::chrono::milliseconds wait) { m_taskStopWait = wait; }

  // What a collect task reads of its scheduler, shared with the task.
  class TaskLink;

 private:
  // One collect task: its result, and a flag it raises once its result is
  // set (and before it wakes the scheduler thread).
  struct Task {
    std::future<void> result;
    std::shared_ptr<std::atomic<bool>> finished;
    // A stop gave up waiting for it. It stays listed until it ends, so that a
    // restart does not run a second cycle of its group beside it.
    bool leftBehind = false;
  };

  void SchedulerThread();
  void SchedulerLoop();
  // Looks at every group once; returns the UTC time to look again (not a
  // date-time: when woken).
  boost::posix_time::ptime Pass();
  void Sleep(const boost::posix_time::ptime& until);
  void Launch(const std::shared_ptr<Metrics::MetricGroup>& group);
  // Takes the results of finished tasks and logs their failures; true when
  // it took any.
  bool CheckForFailedTasks();
  // Waits for the running tasks at most m_taskStopWait; the results of
  // those that end are taken (and logged when `log`), the others are left
  // behind (kept listed, unless `log` is false: the scheduler is going).
  // A task already left behind is not waited for again.
  void FinishTasks(bool log);
  bool Interrupted() const;

  std::unique_ptr<std::thread> m_schedThread;
  std::mutex m_groupMutex;
  std::vector<std::shared_ptr<Metrics::MetricGroup>> m_groups;
  std::atomic<bool> m_alive{false};
  std::shared_ptr<const Sender> m_sender;
  // Shared with the tasks, which raise it when they end.
  std::shared_ptr<Utils::Wakeup> m_wakeup;
  std::map<std::shared_ptr<Metrics::MetricGroup>, Task> m_futures;
  const std::atomic<bool>* m_interrupt;
  std::shared_ptr<TaskLink> m_link;
  std::chrono::milliseconds m_taskStopWait{SCHEDULER_TASK_STOP_WAIT};
  std::atomic<int> m_interruptDescriptor{-1};
  std::atomic<Utils::Wakeup*> m_onStop{nullptr};
};

}  // namespace Common
