// Fuzz target: the /proc/cpuinfo parser. It throws only the standard
// conversion errors of a siblings, cpu cores or timebase value.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/logging/Log.h"
#include "system/linux/proc/ProcCpuinfo.h"

using System::Proc::ProcCpuinfo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Common::Logging::Log::Get().SetSeverityLevel(Common::Logging::fatal);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const ProcCpuinfo info = ProcCpuinfo::FromText(text);
    std::size_t lines = 1;
    for (const char c : text) {
      lines += c == '\n' ? 1 : 0;
    }
    std::uint64_t coreLines = 0;
    for (const auto& entry : info.coreData()) {
      coreLines += entry.second;
    }
    if (info.count() > lines || coreLines > lines || info.sockets() != info.socketData().size() ||
        info.sockets() > lines) {
      __builtin_trap();
    }
    const std::uint32_t threads = info.threadsPerCore();
    if (threads == 0 || (threads != 1 && threads % 2 != 0)) {
      __builtin_trap();
    }
    std::string error = "x";
    const bool valid = info.validate(error);
    if (valid != (error == "x") || error.rfind("x", 0) != 0) {
      __builtin_trap();
    }
    // Without any count there is nothing to disagree about.
    if (info.count() == 0 && info.coresPerSocket() == 0 && info.coreData().empty() && !valid) {
      __builtin_trap();
    }
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
