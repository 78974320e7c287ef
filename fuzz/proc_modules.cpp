// Fuzz target: the /proc/modules parser. It throws nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcModules.h"

using System::Proc::ProcModules;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  const ProcModules modules = ProcModules::FromText(text);
  const auto& names = modules.moduleNames();
  // The parser must hand back its names in sorted order.
  if (!std::is_sorted(names.begin(), names.end())) {
    __builtin_trap();
  }
  // Every line that holds anything but blanks names one module: its first word.
  std::size_t start = 0;
  std::size_t named = 0;
  // Using <= also visits the piece after the last line feed, even an empty one: "a\nb" gives "a"
  // and "b", and "a\n" gives "a" and "".
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    // Only spaces count as blanks here, so a line starting with a tab still names a module.
    const std::size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos) {
      ++named;
      // The name runs from the first non-space to the next space or to the line's end.
      const std::size_t last = line.find(' ', first);
      if (!modules.hasModule(line.substr(first, last == std::string::npos ? std::string::npos : last - first))) {
        __builtin_trap();
      }
    }
    start = end + 1;
  }
  // Each non-blank line must add exactly one name.
  if (named != names.size()) {
    __builtin_trap();
  }
  for (const auto& name : names) {
    if (name.empty() || name.find_first_of(" \n") != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
