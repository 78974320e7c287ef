// Fuzz target: the /proc/loadavg parser. It throws only std::runtime_error
// (field count, run queue shape, a count that is not a number).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcLoadAvg.h"

using System::Proc::ProcLoadAvg;

namespace {
// Blank-separated fields, counted independently of the parser.
std::size_t Fields(const std::string& text) {
  std::size_t count = 0;
  bool inField = false;
  for (const char c : text) {
    if (c == ' ') {
      inField = false;
    } else if (!inField) {
      inField = true;
      ++count;
    }
  }
  return count;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  ProcLoadAvg loadavg("/proc/loadavg");
  const auto failure = FuzzSupport::CallAllowing<std::runtime_error>([&] { loadavg.ParseText(text); });
  const std::string error = failure ? failure->what : "";
  const bool fieldCountError = error.rfind("Unexpected number of fields in the ", 0) == 0;
  if (fieldCountError != (Fields(text) != 5)) {
    __builtin_trap();
  }
  // Parsing never reads the clock.
  if (!loadavg.GetLastReadTime().is_not_a_date_time() || loadavg.GetActualInterval().total_microseconds() != 0) {
    __builtin_trap();
  }
  if (error.empty() && text.find('/') == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
