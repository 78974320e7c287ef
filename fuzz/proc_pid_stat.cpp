// Fuzz target: the /proc/<pid>/stat parser, checked against a plain
// reference that splits the text with Common::Container::SplitString, and
// inside the per-process rule with sound status and statm texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/utility/string_ref.hpp>

#include "FuzzSupport.h"
#include "common/Container/SplitString.h"
#include "system/linux/proc/ProcPidStat.h"

using System::Proc::ProcPidStat;
using System::Proc::ProcPidStats;

namespace {

// std::stoull throws std::invalid_argument on a token with no leading number and std::out_of_range
// past 64 bits, so the reference fails on the same tokens the parser must reject.
std::uint64_t Convert(boost::string_ref text) {
  return std::stoull(std::string(text.data(), text.size()));
}

// Field 1 runs from the first "(" to the last ")"; the rest splits at blanks.
bool Reference(const std::string& text, ProcPidStats& record) {
  // Taking the first "(" and the last ")" keeps a command name that itself holds parentheses or
  // blanks inside field 1.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return false;
  }
  const auto after = Common::Container::SplitString(boost::string_ref(text).substr(close + 1), " ");
  // The split starts at field 3, so a field's index is its number minus 3: utime (field 14) is
  // index 11, stime (15) is 12 and startTime (22) is 19, which needs at least 20 tokens.
  if (after.size() + 2 < 22) {
    return false;
  }
  // Fields are converted in this order, which decides which ones are already set when a later
  // conversion throws; the check below compares them even then.
  record.startTime = Convert(after[19]);
  record.utime = Convert(after[11]);
  record.stime = Convert(after[12]);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  ProcPidStats record;
  bool parsed = false;
  const auto error = FuzzSupport::CallAllowingConversionErrors([&] { parsed = ProcPidStat::ParseStat(text, record); });
  ProcPidStats expected;
  bool expectedParsed = false;
  const auto expectedError =
      FuzzSupport::CallAllowingConversionErrors([&] { expectedParsed = Reference(text, expected); });
  if (error != expectedError || parsed != expectedParsed || record.utime != expected.utime ||
      record.stime != expected.stime || record.startTime != expected.startTime) {
    __builtin_trap();
  }
  if (error) {
    return 0;
  }
  ProcPidStats whole;
  // The status and statm texts are sound, so only the stat text can decide whether the combined
  // parse keeps the record. When it does, it must also carry pid 1, name "x" and share 3 from
  // them.
  const bool kept = ProcPidStat::ParseProcess("/proc/1", "Pid:\t1\nName:\tx\n", text, "1 2 3\n", whole);
  if (kept != parsed) {
    __builtin_trap();
  }
  if (kept && (whole.utime != record.utime || whole.stime != record.stime || whole.startTime != record.startTime ||
               whole.pid != 1 || whole.share != 3 || whole.command != "x")) {
    __builtin_trap();
  }
  return 0;
}
