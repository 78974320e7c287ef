/*
 * Finds the memory page size by running getconf through a replaceable function pointer. The
 * constructor calls Refresh once. Empty or unparsable output leaves the previous value, so 0
 * remains until a read succeeds.
 */
#include "system/linux/utility/PageSize.h"

#include <stdexcept>

#include "common/Math/Math.h"
#include "common/logging/Log.h"
#include "common/utils/Utils.h"

namespace System::Utility {

namespace {
const char* const PAGE_SIZE_COMMAND = "/usr/bin/getconf PAGESIZE";
std::string DefaultRunner(std::string command) { return Common::Utils::SystemExec(std::move(command)); }
PageSize::Runner g_runner = &DefaultRunner;
}  // namespace

// The runner is process-wide and affects every later Refresh.
void PageSize::SetRunner(Runner runner) { g_runner = runner != nullptr ? runner : &DefaultRunner; }

PageSize::PageSize() { Refresh(); }

void PageSize::Refresh() {
  const std::string output = g_runner(PAGE_SIZE_COMMAND);
  if (output.empty()) {
    return;
  }
  try {
    m_pageSize = Common::Math::StringToUint64(output);
  } catch (const std::runtime_error& e) {
    Common::Logging::Log::Get()(Common::Logging::error) << "Failed to determine system page size. Reason: " << e.what();
  }
}

}  // namespace System::Utility
