#include "common/utils/Wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace Common::Utils {

namespace {

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Empties a non-blocking eventfd or timerfd; a timerfd whose clock was set
// reports ECANCELED, which empties it as well.
void Drain(int descriptor) {
  std::uint64_t value = 0;
  while (::read(descriptor, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace

Wakeup::Wakeup() {
  m_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_event < 0) {
    ThrowErrno("eventfd");
  }
  m_timer = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (m_timer < 0) {
    const int failure = errno;
    ::close(m_event);
    throw std::system_error(failure, std::generic_category(), "timerfd_create");
  }
}

Wakeup::~Wakeup() {
  ::close(m_timer);
  ::close(m_event);
}

void Wakeup::Notify() const noexcept {
  const int saved = errno;
  const std::uint64_t one = 1;
  // Only a full counter (never, at one per call) could make this fail, and a
  // full counter is readable anyway.
  while (::write(m_event, &one, sizeof one) < 0 && errno == EINTR) {
  }
  errno = saved;
}

void Wakeup::WaitUntil(SystemTime deadline, int other) {
  pollfd entries[3] = {{m_event, POLLIN, 0}, {other, POLLIN, 0}, {m_timer, POLLIN, 0}};
  nfds_t count = 2;
  if (deadline != SystemTime::max()) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (since <= 0) {
      // Long past (and a zero time would disarm the timer).
      Drain(m_event);
      return;
    }
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(since / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(since % 1000000000);
    if (::timerfd_settime(m_timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) != 0) {
      ThrowErrno("timerfd_settime");
    }
    count = 3;
  }
  // A negative descriptor is skipped by poll.
  while (::poll(entries, count, -1) < 0) {
    if (errno != EINTR) {
      ThrowErrno("poll");
    }
  }
  if (count == 3) {
    const itimerspec off{};
    ::timerfd_settime(m_timer, 0, &off, nullptr);
    Drain(m_timer);
  }
  if (entries[0].revents != 0) {
    Drain(m_event);
  }
}

}  // namespace Common::Utils
