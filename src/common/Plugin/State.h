#pragma once

#include <string>

namespace Common::Plugin {

// Life of a plug-in as the heartbeat reports it.
enum State : int {
  DEFINED = 0,      // created, never run
  RUNNING = 1,      // the last run started and produced output
  STATE_ERROR = 2,  // the last run failed
};

// "DEFINED", "RUNNING", "ERROR"; "UNKNOWN" for any other value.
std::string getStateString(State state);

}  // namespace Common::Plugin
