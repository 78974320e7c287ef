#include "system/linux/proc/ProcSelfMountstats.h"

#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/find.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "common/Container/SplitString.h"
#include "common/Math/Math.h"
#include "common/logging/Log.h"
#include "common/utils/JsonText.h"
#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

using Common::Logging::debug;
using Common::Logging::fine;
using Common::Logging::Log;

namespace {

std::string Trimmed(boost::string_ref token) {
  return boost::algorithm::trim_copy(std::string(token.data(), token.size()));
}

}  // namespace

ProcSelfMountstats::ProcSelfMountstats(std::string filename) : m_filename(std::move(filename)) {}

void ProcSelfMountstats::Read() {
  m_mountPoints.clear();
  m_nfsMountPoints.clear();
  const std::string text = ReadFileOrThrow(m_filename);
  SetReadTime();
  Parse(text);
}

// The file holds one block per mount:
//   device srv:/export mounted on /mnt/data with fstype nfs4 statvers=1.1
//   \topts:\trw,vers=4.2,...
//   ...
//   \tper-op statistics
//   \t        NULL: 0 0 0 0 0 0 0 0
//   \t        READ: 6 6 0 1020 786984 0 3 3 0
//   <empty line>
// Other file systems have the device line only. Operation names are
// right-aligned in twelve columns after a tab, so the tab is either a token
// of its own or glued to a long name: the label is the first token that is
// not blank once trimmed.
void ProcSelfMountstats::Parse(const std::string& text) {
  std::shared_ptr<Mount::NfsMountPoint> current;
  bool inOperations = false;
  for (const auto& line : Common::Container::SplitString(text, "\n")) {
    const auto tokens = Common::Container::SplitString(line, " ");
    std::string label;
    std::size_t index = tokens.size();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string trimmed = Trimmed(tokens[i]);
      if (!trimmed.empty()) {
        label = std::move(trimmed);
        index = i + 1;
        break;
      }
    }
    Log::Get()(fine) << "Mountstats parse - Label: " << label << " Index: " << index
                     << " Field count: " << tokens.size();

    // "device <name> mounted on <mount point> with fstype <type> ..."
    if (boost::algorithm::iequals(label, "device") && tokens.size() - index >= 7) {
      current.reset();
      inOperations = false;
      std::string device = Trimmed(tokens[index]);
      std::string mountPoint = Trimmed(tokens[index + 3]);
      std::string fsType = Trimmed(tokens[index + 6]);
      Log::Get()(fine) << "Mountstats parse - New Device - Name: " << device << " Mount Point: " << mountPoint
                       << " Filesystem Type: " << fsType;
      const std::string key = mountPoint + " " + fsType;
      if (boost::algorithm::ifind_first(fsType, "nfs")) {
        current = std::make_shared<Mount::NfsMountPoint>(device, mountPoint, fsType);
        m_nfsMountPoints.emplace(key, current);
      }
      m_mountPoints.emplace(key, std::make_shared<Mount::MountPoint>(device, mountPoint, fsType));
      continue;
    }
    if (boost::algorithm::istarts_with(label, "per-op")) {
      if (current) {
        Log::Get()(fine) << "Mountstats parse - per-op found, NFS RPC operation statistics expected";
        inOperations = true;
      }
      continue;
    }
    if (tokens.empty()) {
      Log::Get()(fine) << "Mountstats parse - blank line, end of expected operation statistics";
      inOperations = false;
      continue;
    }
    if (inOperations && current) {
      // The kernel writes lines of its own between the blocks, such as
      // "no device mounted on /x with fstype foo"; with the blank separator
      // lines gone, they would otherwise be read as operations.
      if (label == "no") {
        Log::Get()(fine) << "Mountstats parse - kernel note, end of expected operation statistics";
        inOperations = false;
        continue;
      }
      try {
        std::vector<std::uint64_t> values;
        values.reserve(tokens.size() - index);
        for (std::size_t i = index; i < tokens.size(); ++i) {
          values.push_back(Common::Math::StringToUint64(std::string(tokens[i].data(), tokens[i].size())));
        }
        Log::Get()(fine) << "Mountstats parse - RPC operation statistics - Name: " << label
                         << " Field Count: " << tokens.size() - 1;
        current->AddOperationStats(label, values);
      } catch (const std::runtime_error& e) {
        // One odd line costs only the rest of its section: the operations
        // read so far, and every other mount, are kept.
        Log::Get()(debug) << "Mountstats parse - end of the operation statistics of " << current->GetMountPoint()
                          << " at a line that is not an operation: "
                          << Common::Utils::QuoteOutsideText(std::string(line.data(), line.size()))
                          << ". Reason: " << e.what();
        inOperations = false;
      }
    }
  }
}

}  // namespace System::Proc
