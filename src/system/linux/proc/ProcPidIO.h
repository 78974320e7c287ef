#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <sys/types.h>

namespace System::Proc {

// The I/O counters of one process from its /proc/<pid>/io file, by name.
// One reader per process and cycle: construct, IsValid, GatherIOData once,
// then GetValue.
class ProcPidIO {
 public:
  // `processRoot` is the process directory's parent, for example
  // <prefix>/proc. Nothing is read here.
  ProcPidIO(const std::string& processRoot, std::uint32_t pid);
  ~ProcPidIO() = default;

  // True when <directory>/io exists. A missing path gives false; any other
  // failure of the query throws std::filesystem::filesystem_error.
  bool IsValid() const;
  // Reads the io file into the counters. An unreadable file stores nothing
  // and says nothing; a value that is not a number is logged and drops every
  // counter.
  void GatherIOData();
  // Throws std::runtime_error "Unable to find <name> in ProcPidIO." when the
  // counter is not stored.
  std::uint64_t GetValue(const std::string& name) const;

  // Parse half of GatherIOData: "name: value" lines of an io file. Adds to
  // the stored counters; the first line with a name wins.
  void Parse(const std::string& text);

  const std::string& GetDirectory() const { return m_directory; }
  const std::map<std::string, std::uint64_t>& GetData() const { return m_data; }

  // Per-process I/O counters are readable only with effective group id 0.
  static bool HasPermission();

  // The effective group id query behind HasPermission; a test seam (null
  // restores ::getegid).
  using EffectiveGroupIdFunction = gid_t (*)();
  static void SetEffectiveGroupIdFunction(EffectiveGroupIdFunction function);

 private:
  std::string m_directory;
  std::map<std::string, std::uint64_t> m_data;
};

}  // namespace System::Proc
