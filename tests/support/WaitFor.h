#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace TestSupport {

// Polls `done` until it holds or `timeout` has passed; true when it held.
// For conditions that nothing signals: log lines, files, a peer's state.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace TestSupport
