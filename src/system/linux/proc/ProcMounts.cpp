/*
 * Keeps the device, mount point and type of each mount line whose device is a path. The
 * constructor records whether the file was read, then parses whatever content came back.
 */
#include "system/linux/proc/ProcMounts.h"

#include "common/Container/SplitString.h"
#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

ProcMounts::ProcMounts(const std::string& filename) {
  const FileReadResult file = ReadWholeFile(filename);
  m_read = file.status == FileReadStatus::OK;
  Parse(file.content);
}

ProcMounts ProcMounts::FromText(const std::string& text) {
  ProcMounts mounts;
  mounts.Parse(text);
  return mounts;
}

void ProcMounts::Parse(const std::string& text) {
  for (const auto& line : Common::Container::SplitString(text, "\n")) {
    if (line.front() != '/') {
      continue;
    }
    const auto parts = Common::Container::SplitString(line, " ");
    // A line with fewer than three fields is dropped.
    if (parts.size() >= 3) {
      m_procData.emplace_back(std::string(parts[0]), std::string(parts[1]), std::string(parts[2]));
    }
  }
}

}  // namespace System::Proc
