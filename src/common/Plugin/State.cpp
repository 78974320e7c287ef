/*
 * Turns a plug-in state into its printable name, with "ERROR" for STATE_ERROR.
 */
#include "common/Plugin/State.h"

namespace Common::Plugin {

std::string getStateString(State state) {
  switch (state) {
    case DEFINED:
      return "DEFINED";
    case RUNNING:
      return "RUNNING";
    case STATE_ERROR:
      return "ERROR";
  }
  // Reached only by a value cast from an int outside the three enumerators, since the switch has
  // no default.
  return "UNKNOWN";
}

}  // namespace Common::Plugin
