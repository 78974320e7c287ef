#pragma once

#include <cstdint>
#include <string>

namespace System::Utility {

// The memory page size in bytes, as the system's configuration query command
// reports it; 0 when the query gave nothing usable.
class PageSize {
 public:
  PageSize();
  void Refresh();
  std::uint64_t GetPageSize() const { return m_pageSize; }

  // Runs the query command and returns its output; a test seam (null
  // restores the shell runner).
  using Runner = std::string (*)(std::string command);
  static void SetRunner(Runner runner);

 private:
  std::uint64_t m_pageSize = 0;
};

}  // namespace System::Utility
