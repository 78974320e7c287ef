/*
 * Collects the first blank-separated word of each line of /proc/modules and keeps the names sorted
 * so lookups can binary-search.
 */
#include "system/linux/proc/ProcModules.h"

#include <algorithm>

#include "common/Container/SplitString.h"
#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

ProcModules::ProcModules(const std::string& filename) {
  Parse(ReadProcFile(filename));
}

ProcModules ProcModules::FromText(const std::string& text) {
  ProcModules modules;
  modules.Parse(text);
  return modules;
}

void ProcModules::Parse(const std::string& text) {
  for (const auto& line : Common::Container::SplitString(text, "\n")) {
    const auto parts = Common::Container::SplitString(line, " ");
    // A line that yields no parts adds no name.
    if (!parts.empty()) {
      m_moduleNames.emplace_back(parts[0]);
    }
  }
  // hasModule's binary_search needs this order; without it, a loaded module could be reported
  // missing.
  std::sort(m_moduleNames.begin(), m_moduleNames.end());
}

bool ProcModules::hasModule(const std::string& name) const {
  return std::binary_search(m_moduleNames.begin(), m_moduleNames.end(), name);
}

}  // namespace System::Proc
