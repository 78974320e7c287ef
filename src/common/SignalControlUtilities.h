#pragma once

#include <atomic>

namespace Common {
class DriverTools;
}

namespace Common::SignalControlUtilities {

// The runtime tools that a termination signal interrupts; null when none is
// registered, in which case a signal changes nothing. Atomic because the
// handler may read it on any thread at any moment.
extern std::atomic<Common::DriverTools*> commonDriverTools;

// Registers the tools whose interrupt flag the handler sets; null clears the
// registration.
void RegisterDriverTools(Common::DriverTools* tools);
// Clears the registration if it names these tools and returns once no handler
// can still be using them, so that the tools may be destroyed. From then on a
// signal changes nothing.
void UnregisterDriverTools(const Common::DriverTools* tools);

// Installs SignalHandler for SIGINT, SIGTERM, SIGHUP and SIGQUIT without
// SA_RESTART (an interrupted system call fails with EINTR; the agent's sleeps
// resume). A signal ignored at start, as under a no-hang-up wrapper, stays
// ignored. Installs nothing, with a warning, while no tools are registered.
void RegisterAsynchSignalHandlers();

// Records the signal number and sets the registered tools' interrupt flag.
// Takes no lock, allocates nothing and logs nothing: it may interrupt any
// thread, the logger's included.
void SignalHandler(int signal);

// The number of the last termination signal received; 0 before any.
int GetTerminationSignal();

}  // namespace Common::SignalControlUtilities
