// Fuzz target: the /proc/<pid>/statm parser, checked against a plain
// reference that splits the text with Common::Container::SplitString.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "common/Container/SplitString.h"
#include "system/linux/proc/ProcPidStat.h"

using System::Proc::ProcPidStat;
using System::Proc::ProcPidStats;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  ProcPidStats record;
  bool parsed = false;
  // The parser and a reference split run on the same text. Their conversion errors, their success
  // flags and the share value must agree.
  const auto error = FuzzSupport::CallAllowingConversionErrors([&] { parsed = ProcPidStat::ParseStatm(text, record); });
  bool expectedParsed = false;
  std::uint64_t expectedShare = 0;
  const auto expectedError = FuzzSupport::CallAllowingConversionErrors([&] {
    const auto fields = Common::Container::SplitString(text, " ");
    // With fewer than three fields, expectedParsed stays false and expectedShare stays 0. The
    // parser must then report failure and leave share at 0.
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
