/*
 * Reads /proc/<pid>/io into named counters. The group-id check goes through a replaceable function
 * pointer, so the permission test can be driven without root. IsValid, GatherIOData and GetValue
 * all work from the directory fixed at construction.
 */
#include "system/linux/proc/ProcPidIO.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include <unistd.h>

#include <boost/algorithm/string/trim.hpp>
#include <boost/utility/string_ref.hpp>

#include "common/Container/SplitString.h"
#include "common/Math/Math.h"
#include "common/logging/Log.h"
#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

namespace {
gid_t SystemGetEgid() {
  return ::getegid();
}
// Shared by every ProcPidIO object; SetEffectiveGroupIdFunction swaps it.
ProcPidIO::EffectiveGroupIdFunction g_getegid = &SystemGetEgid;
}  // namespace

void ProcPidIO::SetEffectiveGroupIdFunction(EffectiveGroupIdFunction function) {
  // Passing nullptr restores the real getegid.
  g_getegid = function != nullptr ? function : &SystemGetEgid;
}

bool ProcPidIO::HasPermission() {
  // Permission means an effective group id of 0.
  return g_getegid() == 0;
}

ProcPidIO::ProcPidIO(const std::string& processRoot, std::uint32_t pid)
    : m_directory(processRoot + "/" + std::to_string(pid)) {}

bool ProcPidIO::IsValid() const {
  return std::filesystem::exists(m_directory + "/io");
}

void ProcPidIO::GatherIOData() {
  // An unreadable file yields empty text, so nothing is added and earlier values stay.
  Parse(ReadProcFile(m_directory + "/io"));
}

// /proc/<pid>/io: one "name: value" line per counter (rchar, wchar, syscr,
// syscw, read_bytes, write_bytes, cancelled_write_bytes).
void ProcPidIO::Parse(const std::string& text) {
  for (const boost::string_ref line : Common::Container::SplitString(text, "\n")) {
    const std::vector<boost::string_ref> parts = Common::Container::SplitString(line, ":");
    if (parts.size() < 2) {
      continue;  // no name or no value: not the kernel's layout
    }
    const std::string name(parts[0].data(), parts[0].size());
    // The value is the text between the first colon and any second one: "read_bytes: 4096" gives "
    // 4096", which is trimmed to 4096.
    std::string value(parts[1].data(), parts[1].size());
    boost::algorithm::trim(value);
    if (value.empty()) {
      continue;
    }
    try {
      // emplace leaves a name already in the map at its earlier value.
      m_data.emplace(name, Common::Math::StringToUint64(value));
    } catch (const std::runtime_error& e) {
      Common::Logging::Log::Get()(Common::Logging::error)
          << "Failed to convert the value for " << name << " from " << m_directory << "/io. Reason: " << e.what();
      // Half a set of counters would pair up wrongly with the previous cycle's.
      m_data.clear();
      return;
    }
  }
}

std::uint64_t ProcPidIO::GetValue(const std::string& name) const {
  const auto found = m_data.find(name);
  if (found == m_data.end()) {
    // This is also thrown for every name after a failed conversion has emptied the map.
    throw std::runtime_error("Unable to find " + name + " in ProcPidIO.");
  }
  return found->second;
}

}  // namespace System::Proc
