// A stand-in for the agent's main thread, run by SignalTest as a real child
// process: registers its runtime tools, installs the termination handlers and
// waits for the interrupt flag as the supervision loop does, then shuts down
// as the driver does. Every log line and each step goes to standard output.
//
//   darnu_signal_child [--no-register]

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "common/DriverTools.h"
#include "common/SignalControlUtilities.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"

namespace {

void Say(const std::string& text) {
  const std::string line = text + "\n";
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    written += static_cast<std::size_t>(n);
  }
}

void PrintLogLine(void*, Common::Logging::SeverityLevels severity, const std::string& text) {
  Say("log " + std::to_string(static_cast<int>(severity)) + " " + text);
}

// Blocks until the parent writes a line; a signal arriving meanwhile makes
// read fail with EINTR (no SA_RESTART), which must not end the wait.
void WaitForParent() {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) {
      Say("read interrupted");
      continue;
    }
    if (n <= 0 || c == '\n') {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace Signals = Common::SignalControlUtilities;
  const bool registerTools = !(argc > 1 && std::strcmp(argv[1], "--no-register") == 0);

  auto& log = Common::Logging::Log::Get();
  log.SetSeverityLevel(Common::Logging::debug);
  log.SetCaptureSink(PrintLogLine, nullptr);

  auto tools = std::make_unique<Common::DriverTools>();
  if (registerTools) {
    Signals::RegisterDriverTools(tools.get());
  }
  Signals::RegisterAsynchSignalHandlers();
  Say("ready");

  if (!registerTools) {
    WaitForParent();
    return 0;
  }
  while (!tools->IsInterrupted()) {
    Common::Utils::Clock::InterruptibleSleep(std::chrono::milliseconds(10), tools->GetInterrupt());
  }
  log(Common::Logging::info) << "Termination has been requested with signal " << Signals::GetTerminationSignal();

  // Shutdown: the tools stay registered until they have stopped everything;
  // the parent sends a signal now and then lets the shutdown go on.
  Say("shutting down");
  WaitForParent();
  tools.reset();
  Say("last signal " + std::to_string(Signals::GetTerminationSignal()));
  return 0;
}
