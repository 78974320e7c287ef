#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/proc/ReadTime.h"
#include "system/linux/proc/mount/MountPoint.h"
#include "system/linux/proc/mount/NfsMountPoint.h"

namespace System::Proc {

// The kernel's per-mount statistics (/proc/self/mountstats): one record per
// mount, and for NFS mounts the counters of every RPC operation. Mounts are
// keyed by mount point, one blank and file-system type.
class ProcSelfMountstats {
 public:
  using MountPoints = std::map<std::string, std::shared_ptr<Mount::MountPoint>>;
  using NfsMountPoints = std::map<std::string, std::shared_ptr<Mount::NfsMountPoint>>;

  explicit ProcSelfMountstats(std::string filename);
  ~ProcSelfMountstats() = default;

  // Empties both maps, then reads and parses the file. Throws "Unable to open
  // file <path> for reading." (maps empty).
  void Read();
  // Adds the mounts of the given text, as if it were the file's content. A
  // line whose first word is "no" (a note of the kernel) ends an operation
  // section and is skipped; any other line in a section that is not an
  // operation (a value that does not convert, fewer than eight values) ends
  // the section with a debug line.
  void Parse(const std::string& text);

  const MountPoints& GetMountPoints() const { return m_mountPoints; }
  const NfsMountPoints& GetNfsMountPoints() const { return m_nfsMountPoints; }
  boost::posix_time::ptime GetLastReadTime() const { return m_readTime.GetLast(); }
  boost::posix_time::time_duration GetActualInterval() const { return m_readTime.GetInterval(); }
  const std::string& GetFilename() const { return m_filename; }
  void SetFilename(const std::string& filename) { m_filename = filename; }
  void SetReadTime() { m_readTime.Mark(); }

 private:
  std::string m_filename;
  ReadTime m_readTime;
  MountPoints m_mountPoints;
  NfsMountPoints m_nfsMountPoints;
};

}  // namespace System::Proc
