#pragma once

#include <chrono>

namespace Common::Utils {

// A wake-up call for a thread that sleeps until its next duty: other threads,
// and signal handlers, raise it with Notify; one thread at a time waits on it
// together with a deadline on the system clock.
//
// Notify is a single write(2) to an eventfd: it takes no lock and allocates
// nothing, so a signal handler may call it. A notification is kept until a
// wait consumes it, so one raised while the waiter is busy ends its next wait
// at once. The deadline is kept by a timerfd on the system clock that also
// fires when that clock is set, so a waiter whose duties are wall-clock times
// is not misled by a clock step.
class Wakeup {
 public:
  using SystemTime = std::chrono::system_clock::time_point;

  // Throws std::system_error when the kernel refuses a descriptor.
  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Async-signal-safe; keeps errno.
  void Notify() const noexcept;
  // Readable from a Notify until a wait consumes it; a Wakeup nobody waits on
  // stays readable for good (a latch that other waits can include).
  int Descriptor() const noexcept { return m_event; }

  // Returns once notified (consuming the notification), once `other` (when
  // not negative) is readable, once the system clock reaches the deadline, or
  // when the system clock is set. SystemTime::max() means no deadline. A
  // signal does not end the wait.
  void WaitUntil(SystemTime deadline, int other = -1);

 private:
  int m_event = -1;
  int m_timer = -1;
};

}  // namespace Common::Utils
