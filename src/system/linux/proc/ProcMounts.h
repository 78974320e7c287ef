#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace System::Proc {

// Reader of a mount table in the kernel's mounts format (/proc/<pid>/mounts):
// "device mount_point type options 0 0" per line. Only lines whose device is
// a path are kept; pseudo file systems (proc, sysfs, tmpfs, ...) name a word
// instead. The kernel's octal escapes ("\040" for a blank) are kept as they
// are in the file.
class ProcMounts {
 public:
  // (device, mount point, file-system type)
  using Entry = std::tuple<std::string, std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Reads the file; one that cannot be read gives no entries, silently.
  explicit ProcMounts(const std::string& filename);
  // The same for text already in memory.
  static ProcMounts FromText(const std::string& text);
  ~ProcMounts() = default;

  // False when the file could not be read (as against a table without
  // entries).
  bool IsRead() const { return m_read; }

  // In file order.
  const_iterator begin() const { return m_procData.begin(); }
  const_iterator end() const { return m_procData.end(); }

 private:
  ProcMounts() = default;
  void Parse(const std::string& text);

  std::vector<Entry> m_procData;
  bool m_read = true;
};

}  // namespace System::Proc
