#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace System::Proc {

// Reader of a mount table in the kernel's mountinfo format
// (/proc/<pid>/mountinfo), one mount per line:
//   "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw"
// mount ID, parent ID, device number, root, mount point, mount options,
// optional fields ended by a lone "-", then type, source and the file
// system's options, each separated by one blank. What it gives beyond the
// mounts format is the kernel's identity of each mount: two mounts at the
// same directory with the same source text still have different mount IDs,
// and the parent ID tells which of the mounts at a directory lies on which
// (a mount's parent is the mount it was mounted or moved onto; the root of
// the namespace names itself).
// The kernel's octal escapes are kept as they are in the file. A line that
// does not have this shape is skipped.
class ProcMountInfo {
 public:
  struct Entry {
    std::uint64_t mountId = 0;
    std::uint64_t parentId = 0;
    std::string deviceNumber;  // "major:minor"
    std::string mountPoint;
    std::string type;
    std::string source;
    bool operator==(const Entry& other) const = default;
  };

  // Reads the file; one that cannot be read gives no entries, silently.
  explicit ProcMountInfo(const std::string& filename);
  // The same for text already in memory.
  static ProcMountInfo FromText(const std::string& text);

  // False when the file could not be read (as against a table without
  // entries).
  bool IsRead() const { return m_read; }
  // In file order.
  const std::vector<Entry>& Entries() const { return m_entries; }
  // The same, moved out, for a reader of the table that keeps its text: a
  // directory 160 KB long is not copied again.
  std::vector<Entry> TakeEntries() && { return std::move(m_entries); }

 private:
  ProcMountInfo() = default;
  void Parse(const std::string& text);

  std::vector<Entry> m_entries;
  bool m_read = true;
};

}  // namespace System::Proc
