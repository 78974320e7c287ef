#pragma once

#include <sys/utsname.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"
#include "system/linux/utility/Uname.h"

namespace TestSupport {

// What one cycle does to a host tree before it runs: a snapshot laid over it
// (relative to a fixture directory, none when empty), then files removed,
// then files written.
struct HostStep {
  std::string snapshot;
  std::vector<std::string> remove = {};
  std::vector<std::pair<std::string, std::string>> write = {};
};

// A host tree for a group's cycles: a copy of a base tree (a reader fixture
// such as proc/x86-host) below the test's temporary directory, for
// XKT_FS_PREFIX to point at, with one snapshot after the other laid over it
// (the snapshot's files replace those of the same name, the rest stays).
class HostSnapshots {
 public:
  HostSnapshots(const TempDir& temp, const std::filesystem::path& base) : m_root(temp.path() / "host") {
    std::filesystem::create_directories(m_root);
    if (!base.empty()) {
      Lay(base);
    }
  }

  const std::filesystem::path& Root() const { return m_root; }
  std::string Prefix() const { return m_root.string(); }
  std::filesystem::path File(const std::string& relative) const { return m_root / relative; }

  void Lay(const std::filesystem::path& snapshot) {
    std::filesystem::copy(snapshot, m_root,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
  void Apply(const std::filesystem::path& fixtures, const HostStep& step) {
    if (!step.snapshot.empty()) {
      Lay(fixtures / step.snapshot);
    }
    for (const auto& file : step.remove) {
      Remove(file);
    }
    for (const auto& [file, content] : step.write) {
      Write(file, content);
    }
  }
  void Remove(const std::string& relative) { std::filesystem::remove_all(m_root / relative); }
  void Write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path file = m_root / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  std::filesystem::path m_root;
};

// The uname seam for the object's lifetime: sysname "Linux" and the given
// kernel release, the rest empty.
class KernelRelease {
 public:
  explicit KernelRelease(std::string release) {
    Release() = std::move(release);
    System::Utility::Uname::SetUnameFunction(&Fixed);
  }
  ~KernelRelease() { System::Utility::Uname::SetUnameFunction(nullptr); }
  KernelRelease(const KernelRelease&) = delete;
  KernelRelease& operator=(const KernelRelease&) = delete;

 private:
  static std::string& Release() {
    static std::string release;
    return release;
  }
  static int Fixed(struct utsname* record) {
    std::memset(record, 0, sizeof(*record));
    std::strncpy(record->sysname, "Linux", sizeof(record->sysname) - 1);
    std::strncpy(record->release, Release().c_str(), sizeof(record->release) - 1);
    return 0;
  }
};

}  // namespace TestSupport
