// Fuzz target: the mounts-format parser (/proc/<pid>/mounts). It throws
// nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcMounts.h"

using System::Proc::ProcMounts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  const ProcMounts mounts = ProcMounts::FromText(text);
  std::size_t deviceLines = text.size() > 0 && text[0] == '/' ? 1 : 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    deviceLines += text[i] == '\n' && text[i + 1] == '/' ? 1 : 0;
  }
  std::size_t entries = 0;
  for (const auto& [device, mountPoint, type] : mounts) {
    ++entries;
    if (device.empty() || device[0] != '/' || mountPoint.empty() || type.empty()) {
      __builtin_trap();
    }
    for (const std::string* field : {&device, &mountPoint, &type}) {
      if (field->find_first_of(" \n") != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  if (entries > deviceLines) {
    __builtin_trap();
  }
  return 0;
}
