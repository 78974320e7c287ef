#include "common/SignalControlUtilities.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/DriverTools.h"
#include "common/logging/Log.h"

namespace Common::SignalControlUtilities {

std::atomic<Common::DriverTools*> commonDriverTools{nullptr};

namespace {

std::atomic<int> g_terminationSignal{0};
// Handlers between reading the registration and their last use of the tools.
std::atomic<int> g_handlersRunning{0};

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
static_assert(std::atomic<Common::DriverTools*>::is_always_lock_free, "the signal handler needs lock-free atomics");

constexpr int TERMINATION_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

void RegisterDriverTools(Common::DriverTools* tools) {
  commonDriverTools.store(tools);
}

void UnregisterDriverTools(const Common::DriverTools* tools) {
  Common::DriverTools* expected = const_cast<Common::DriverTools*>(tools);
  commonDriverTools.compare_exchange_strong(expected, nullptr);
  // A handler running on another thread may have read the pointer just
  // before it was cleared; it is done within a few instructions. A handler
  // on this thread has finished before this line runs.
  while (g_handlersRunning.load() != 0) {
    std::this_thread::yield();
  }
}

void RegisterAsynchSignalHandlers() {
  auto& log = Common::Logging::Log::Get();
  if (commonDriverTools.load() == nullptr) {
    log(Common::Logging::warning) << "Unable to register asynchronous signals handlers.\n";
    return;
  }
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (const int signal : TERMINATION_SIGNALS) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) {
      log(Common::Logging::error) << "Unable to read the action of signal " << signal << ": " << std::strerror(errno);
      continue;
    }
    if (current.sa_handler == SIG_IGN) {
      continue;
    }
    if (::sigaction(signal, &action, nullptr) != 0) {
      log(Common::Logging::error) << "Unable to install the handler of signal " << signal << ": "
                                  << std::strerror(errno);
    }
  }
}

void SignalHandler(int signal) {
  g_handlersRunning.fetch_add(1);
  if (Common::DriverTools* tools = commonDriverTools.load()) {
    g_terminationSignal.store(signal);
    tools->SetInterrupt();
  }
  g_handlersRunning.fetch_sub(1);
}

int GetTerminationSignal() {
  return g_terminationSignal.load();
}

}  // namespace Common::SignalControlUtilities
