#include "system/linux/proc/ProcNetRpcNfs.h"

#include <fstream>
#include <stdexcept>

#include "common/Container/SplitString.h"
#include "common/Math/Math.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"

namespace System::Proc {

using Common::Logging::Log;

namespace {

// False when the file cannot be opened or read (a directory in its place
// opens but fails on the first read).
bool ReadWholeFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    return false;
  }
  char buffer[65536];
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return !in.bad();
}

}  // namespace

ProcNetRpcNfs::ProcNetRpcNfs(std::string filename)
    : m_filename(std::move(filename)), m_actualInterval(boost::posix_time::seconds(0)) {}

void ProcNetRpcNfs::SetReadTime() {
  if (m_lastRead.is_not_a_date_time()) {
    m_actualInterval = boost::posix_time::seconds(0);
  } else {
    m_actualInterval = Common::Utils::Clock::UtcNow() - m_lastRead;
  }
  m_lastRead = Common::Utils::Clock::UtcNow();
}

void ProcNetRpcNfs::Read() {
  std::string text;
  if (!ReadWholeFile(m_filename, text)) {
    throw std::runtime_error("Unable to open file " + m_filename + " for reading.");
  }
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
