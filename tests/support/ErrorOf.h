#pragma once

#include <stdexcept>
#include <string>

namespace TestSupport {

// The text of the std::runtime_error that `call` throws, or "" when it
// returns; any other exception goes on to fail the test.
template <typename F>
std::string ErrorOf(F&& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace TestSupport
