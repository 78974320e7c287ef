// Fuzz target: the mount table parsers, the mounts format (/proc/<pid>/mounts)
// and the mountinfo format read beside it (/proc/<pid>/mountinfo), each fed
// the same input. They throw nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "FuzzSupport.h"
#include "system/linux/proc/ProcMountInfo.h"
#include "system/linux/proc/ProcMounts.h"

using System::Proc::ProcMountInfo;
using System::Proc::ProcMounts;

namespace {

void CheckMounts(const std::string& text) {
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
}

void CheckMountInfo(const std::string& text) {
  const ProcMountInfo info = ProcMountInfo::FromText(text);
  std::size_t lines = text.empty() ? 0 : 1;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    lines += text[i] == '\n' ? 1 : 0;
  }
  if (info.Entries().size() > lines) {
    __builtin_trap();
  }
  for (const auto& entry : info.Entries()) {
    if (entry.mountPoint.empty()) {
      __builtin_trap();
    }
    for (const std::string* field : {&entry.deviceNumber, &entry.mountPoint, &entry.type, &entry.source}) {
      if (field->find_first_of(" \n") != std::string::npos) {
        __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  CheckMounts(text);
  CheckMountInfo(text);
  return 0;
}
