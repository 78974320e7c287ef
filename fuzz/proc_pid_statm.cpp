// Fuzz target: the /proc/<pid>/statm parser, checked against a plain
// reference that splits the text with Common::Container::SplitString.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/Container/SplitString.h"
#include "common/logging/Log.h"
#include "system/linux/proc/ProcPidStat.h"

using System::Proc::ProcPidStat;
using System::Proc::ProcPidStats;

namespace {

template <typename F>
std::optional<std::string> Run(F f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range ") + e.what();
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    Common::Logging::Log::Get().SetSeverityLevel(Common::Logging::fatal);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ProcPidStats record;
  bool parsed = false;
  const auto error = Run([&] { parsed = ProcPidStat::ParseStatm(text, record); });
  bool expectedParsed = false;
  std::uint64_t expectedShare = 0;
  const auto expectedError = Run([&] {
    const auto fields = Common::Container::SplitString(text, " ");
    if (fields.size() >= 3) {
      expectedShare = std::stoull(std::string(fields[2].data(), fields[2].size()));
      expectedParsed = true;
    }
  });
  if (error != expectedError || parsed != expectedParsed || record.share != expectedShare) {
    __builtin_trap();
  }
  return 0;
}
