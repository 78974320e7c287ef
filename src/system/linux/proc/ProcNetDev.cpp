#include "system/linux/proc/ProcNetDev.h"

#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>

#include "common/Container/SplitString.h"
#include "common/Math/Math.h"
#include "common/logging/Log.h"
#include "common/utils/Utils.h"

namespace System::Proc {

using Common::Logging::Log;

ProcNetDev::ProcNetDev(std::string path) : m_path(std::move(path)) {}

void ProcNetDev::ReadData() {
  Parse(Common::Utils::GetFileContents(m_path));
}

// Two heading lines, then one line per interface:
//   Inter-|   Receive                            ...|  Transmit
//    face |bytes    packets errs drop fifo frame ...|bytes    packets ...
//       lo:  123456     789    0    0    0     0 ...
// Only the interface lines hold a colon. Long names run into the first
// counter ("veth1234567:12345 ..."), so the line is cut at the colon, not at
// blanks.
void ProcNetDev::Parse(const std::string& text) {
  for (const auto& line : Common::Container::SplitString(text, "\n")) {
    const auto colon = line.find(':');
    if (colon == boost::string_ref::npos) {
      continue;
    }
    const std::string name = boost::algorithm::trim_copy(std::string(line.data(), colon));
    std::vector<std::uint64_t> values;
    for (const auto& token : Common::Container::SplitString(line.substr(colon + 1), " ")) {
      try {
        values.push_back(Common::Math::StringToUint64(std::string(token.data(), token.size())));
      } catch (const std::runtime_error& e) {
        Log::Get()(Common::Logging::error)
            << "Failed to convert a value for interface " << name << ". Reason: " << e.what();
        values.clear();
        break;
      }
    }
    if (values.size() == COUNTER_COUNT) {
      m_data.emplace(name, std::move(values));
    } else {
      Log::Get()(Common::Logging::debug) << "Interface " << name << " has an unexpected number of values.";
    }
  }
}

}  // namespace System::Proc
