// Fuzz target: the /proc/<pid>/status parser, checked against a plain
// reference that splits the text with Common::Container::SplitString.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <strings.h>

#include <boost/utility/string_ref.hpp>

#include "FuzzSupport.h"
#include "common/Container/SplitString.h"
#include "system/linux/proc/ProcPidStat.h"

using System::Proc::ProcPidStat;
using System::Proc::ProcPidStats;

namespace {

// Whole-field, case-insensitive match: "PID" and "pid" match "Pid", while "Pids" does not because
// the lengths differ.
bool KeyIs(boost::string_ref field, const char* key) {
  const std::size_t length = std::char_traits<char>::length(key);
  return field.size() == length && ::strncasecmp(field.data(), key, length) == 0;
}

std::uint64_t Convert(boost::string_ref text) {
  return std::stoull(std::string(text.data(), text.size()));
}

// Rows at "\n", fields at blank, tab and colon; the name is the row's rest
// after the colon that follows the key, leading blanks and tabs removed.
void Reference(const std::string& text, ProcPidStats& record) {
  std::vector<std::vector<boost::string_ref>> rows;
  // Each row views into text, which lets the name branch below turn a field back into an offset.
  Common::Container::SplitString(boost::string_ref(text), "\n", " \t:", rows);
  struct Key {
    const char* name;
    // A pointer to member lets one loop fill every numeric field. field counts from the key at 0,
    // so for Uid and Gid, 2 is the second number, the effective id.
    std::uint64_t ProcPidStats::*member;
    std::size_t field;
  };
  const Key keys[] = {{"Pid", &ProcPidStats::pid, 1},        {"PPid", &ProcPidStats::ppid, 1},
                      {"Tgid", &ProcPidStats::tid, 1},       {"Uid", &ProcPidStats::euid, 2},
                      {"Gid", &ProcPidStats::egid, 2},       {"VmRSS", &ProcPidStats::vm_rss, 1},
                      {"VmSize", &ProcPidStats::vm_size, 1}, {"Threads", &ProcPidStats::nlwp, 1}};
  for (const auto& row : rows) {
    if (row.empty()) {
      continue;
    }
    // A name may hold blanks, tabs or colons that the field split would cut apart. It is therefore
    // read from the raw row instead.
    if (KeyIs(row[0], "name")) {
      const std::size_t keyEnd = static_cast<std::size_t>(row[0].end() - text.data());
      std::size_t rowEnd = text.find('\n', keyEnd);
      rowEnd = rowEnd == std::string::npos ? text.size() : rowEnd;
      const std::size_t colon = text.find(':', keyEnd);
      if (colon != std::string::npos && colon < rowEnd) {
        const std::size_t start = text.find_first_not_of(" \t", colon + 1);
        // "Name:\t  a b" yields "a b". A row with nothing after the colon but blanks and tabs
        // yields "".
        record.command = start == std::string::npos || start >= rowEnd ? "" : text.substr(start, rowEnd - start);
      }
      continue;
    }
    for (const Key& key : keys) {
      if (KeyIs(row[0], key.name)) {
        // Only the first matching key is used. A row with the key but too few fields leaves its
        // member unchanged.
        if (row.size() > key.field) {
          // A throw here leaves the rows already handled filled in, and the parser is expected to
          // have filled the same ones.
          record.*key.member = Convert(row[key.field]);
        }
        break;
      }
    }
  }
}

// Only the members a status text can set are compared.
bool Same(const ProcPidStats& a, const ProcPidStats& b) {
  return a.pid == b.pid && a.ppid == b.ppid && a.tid == b.tid && a.command == b.command && a.euid == b.euid &&
         a.egid == b.egid && a.vm_rss == b.vm_rss && a.vm_size == b.vm_size && a.nlwp == b.nlwp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  ProcPidStats record;
  const auto error = FuzzSupport::CallAllowingConversionErrors([&] { ProcPidStat::ParseStatus(text, record); });
  ProcPidStats expected;
  const auto expectedError = FuzzSupport::CallAllowingConversionErrors([&] { Reference(text, expected); });
  // Same values, or the same error after the same rows.
  if (error != expectedError || !Same(record, expected)) {
    __builtin_trap();
  }
  // The name ends at its row's end, so it can never contain a newline.
  if (record.command.find('\n') != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
