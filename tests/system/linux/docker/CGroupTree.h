#pragma once

// A copy of a cgroup fixture tree in the test's temporary directory, used as
// the file-system prefix while the object lives. The controller tables are
// looked up again whenever the prefix changes.

#include <filesystem>
#include <optional>
#include <string>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/proc/ProcTimeConverter.h"

namespace CGroupTest {

inline const std::filesystem::path FIXTURES = std::filesystem::path(DARNU_FIXTURES_DIR) / "cgroup";

inline long HundredTicks() {
  return 100;
}

class Tree {
 public:
  explicit Tree(const std::string& scenario, const std::string& prefixName = "prefix")
      : m_prefix(m_temp.CopyTree(FIXTURES / scenario, prefixName)), m_env("XKT_FS_PREFIX", m_prefix.string()) {
    System::Proc::ProcTimeConverter::SetTickRateFunction(&HundredTicks);
  }
  ~Tree() { System::Proc::ProcTimeConverter::SetTickRateFunction(nullptr); }

  const std::filesystem::path& prefix() const { return m_prefix; }
  std::string cgroup(const std::string& relative) const { return (m_prefix / "sys/fs/cgroup" / relative).string(); }
  const TestSupport::TempDir& temp() const { return m_temp; }

 private:
  TestSupport::TempDir m_temp;
  std::filesystem::path m_prefix;
  TestSupport::ScopedEnv m_env;
};

}  // namespace CGroupTest
