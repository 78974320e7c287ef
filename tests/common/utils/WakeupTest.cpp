// The wake-up a sleeping loop waits on: notifications from threads and from a
// signal handler, the deadline, and another descriptor.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/utils/Wakeup.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Common::Utils::Wakeup;

// The agent notices an event within 10 ms, but on a busy machine the woken
// thread may wait most of a second for a processor. Without its wake-up each
// sleep here would last an hour: a bound of seconds tells the two apart
// however busy the machine is. How fast the wake-up is, is a benchmark's
// question.
constexpr auto NOTICED_WITHIN = 5s;
const auto FAR = [] { return std::chrono::system_clock::now() + std::chrono::hours(1); };

TEST(Wakeup, NotificationFromAnotherThreadEndsALongWait) {
  Wakeup wakeup;
  Clock::time_point notified;
  std::thread other([&] {
    std::this_thread::sleep_for(30ms);
    notified = Clock::now();
    wakeup.Notify();
  });
  wakeup.WaitUntil(FAR());
  const auto woke = Clock::now();
  other.join();
  EXPECT_LE(woke - notified, NOTICED_WITHIN);
}

TEST(Wakeup, NotificationBeforeTheWaitIsKeptAndConsumedOnce) {
  Wakeup wakeup;
  wakeup.Notify();
  wakeup.Notify();
  auto start = Clock::now();
  wakeup.WaitUntil(FAR());
  EXPECT_LE(Clock::now() - start, NOTICED_WITHIN);
  // Both notifications were consumed: the next wait runs to its deadline.
  start = Clock::now();
  wakeup.WaitUntil(std::chrono::system_clock::now() + 50ms);
  EXPECT_GE(Clock::now() - start, 45ms);
}

TEST(Wakeup, DeadlineEndsTheWaitOnTime) {
  Wakeup wakeup;
  const auto start = Clock::now();
  wakeup.WaitUntil(std::chrono::system_clock::now() + 40ms);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 39ms);
  EXPECT_LE(waited, 40ms + NOTICED_WITHIN);
  // A deadline in the past, or at the clock's epoch, returns at once.
  const auto again = Clock::now();
  wakeup.WaitUntil(std::chrono::system_clock::now() - 1s);
  wakeup.WaitUntil(Wakeup::SystemTime{});
  EXPECT_LE(Clock::now() - again, NOTICED_WITHIN);
}

TEST(Wakeup, UnconsumedNotificationIsALatchForOtherWaits) {
  Wakeup latch;
  Wakeup wakeup;
  latch.Notify();
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    wakeup.WaitUntil(FAR(), latch.Descriptor());
    EXPECT_LE(Clock::now() - start, NOTICED_WITHIN) << "wait " << i;
  }
}

std::atomic<Wakeup*> g_handlerWakeup{nullptr};
void NotifyFromHandler(int) {
  if (Wakeup* wakeup = g_handlerWakeup.load()) {
    wakeup->Notify();
  }
}

// The handler interrupts the waiting thread itself: the wait resumes after
// EINTR and finds the notification.
TEST(Wakeup, SignalHandlerNotificationEndsTheWaitOfTheThreadItInterrupts) {
  Wakeup wakeup;
  g_handlerWakeup = &wakeup;
  struct sigaction action {};
  action.sa_handler = NotifyFromHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);

  std::atomic<Clock::rep> woke{0};
  std::thread waiter([&] {
    wakeup.WaitUntil(FAR());
    woke = Clock::now().time_since_epoch().count();
  });
  const pthread_t target = waiter.native_handle();
  std::this_thread::sleep_for(30ms);
  const auto sent = Clock::now();
  ASSERT_EQ(::pthread_kill(target, SIGUSR1), 0);
  waiter.join();
  EXPECT_LE(Clock::time_point(Clock::duration(woke.load())) - sent, NOTICED_WITHIN);
  g_handlerWakeup = nullptr;
}

}  // namespace
