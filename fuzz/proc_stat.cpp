// Fuzz target: the /proc/stat label-and-numbers parser. It throws only
// std::runtime_error (a field that is not an unsigned number).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcStatReader.h"

using System::Proc::ProcStatReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  ProcStatReader reader("/proc/stat");
  // The rows before a bad field stay: the invariants below still hold.
  FuzzSupport::CallAllowing<std::runtime_error>([&] { reader.ParseText(text); });
  const std::size_t lines = FuzzSupport::LineCount(text);
  const auto& table = reader.GetAllValues();
  if (table.size() > lines) {
    __builtin_trap();
  }
  std::uint32_t cpuLabels = 0;
  for (const auto& [label, values] : table) {
    if (label.empty() || label.find_first_of(" \t:\n") != std::string::npos || text.find(label) == std::string::npos ||
        &reader.GetValues(label) != &values) {
      __builtin_trap();
    }
    std::string upper;
    for (const char c : label) {
      upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    cpuLabels += upper.find("CPU") != std::string::npos ? 1 : 0;
  }
  const std::uint32_t expected = cpuLabels > 1 ? cpuLabels - 1 : 1;
  if (reader.GetCPUCount() != expected) {
    __builtin_trap();
  }
  return 0;
}
