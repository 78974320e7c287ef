/*
 * Parses an NFS RPC statistics file into counters per line label, keyed by position. Read throws
 * before stamping the read time, so a failed read changes nothing; Parse rebuilds the table from
 * scratch.
 */
#include "system/linux/proc/ProcNetRpcNfs.h"

#include <stdexcept>

#include "common/Container/SplitString.h"
#include "common/Math/Math.h"
#include "common/logging/Log.h"
#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

using Common::Logging::Log;

ProcNetRpcNfs::ProcNetRpcNfs(std::string filename) : m_filename(std::move(filename)) {}

void ProcNetRpcNfs::Read() {
  const std::string text = ReadFileOrThrow(m_filename);
  SetReadTime();
  Parse(text);
}

// Lines of the form "<label> <counter> <counter> ...", for example
//   rpc 2 0 0
//   proc4 69 0 12 7 ...
// The per-version procedure lines ("proc3", "proc4", "proc4ops") carry the
// number of counters as their first field; it is skipped, not checked.
void ProcNetRpcNfs::Parse(const std::string& text) {
  m_values.clear();
  for (const auto& line : Common::Container::SplitString(text, "\n")) {
    const auto tokens = Common::Container::SplitString(line, " ");
    if (tokens.empty()) {
      continue;
    }
    const std::string label(tokens[0].data(), tokens[0].size());
    // A label beginning with "proc" skips its count field: "proc4 69 0 12" gives {0: 0, 1: 12},
    // while "rpc 2 0 0" gives {0: 2, 1: 0, 2: 0}.
    const std::size_t first = label.compare(0, 4, "proc") == 0 ? 2 : 1;
    Values counters;
    for (std::size_t field = first; field < tokens.size(); ++field) {
      try {
        counters[field - first] = Common::Math::StringToUint64(std::string(tokens[field].data(), tokens[field].size()));
      } catch (const std::runtime_error& e) {
        Log::Get()(Common::Logging::error)
            << "Error processing file: " << m_filename << ". Unable to convert field " << field << " of line '" << label
            << "' to unsigned 64-bit integer. Error: " << e.what();
      }
    }
    if (!counters.empty()) {
      // A label-only line, or one whose every conversion failed, adds nothing; a repeated label
      // keeps its first line.
      m_values.emplace(label, std::move(counters));
    }
  }
}

ProcNetRpcNfs::Values ProcNetRpcNfs::GetValues(const std::string& label) const {
  const auto it = m_values.find(label);
  if (it == m_values.end()) {
    throw std::runtime_error("The requested key '" + label + "' does not exist in the file " + m_filename);
  }
  return it->second;
}

}  // namespace System::Proc
