#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace System::Proc {

// Reader of files in the layout of the kernel's /proc/stat: every line is a
// label followed by unsigned numbers ("cpu0 6802 0 3066 ...", "ctxt 704404",
// "softirq: 5\t6"); blanks, tabs and colons all separate fields.
class ProcStatReader {
 public:
  using ValueTable = std::map<std::string, std::vector<std::uint64_t>>;

  explicit ProcStatReader(const std::string& fileName);
  ~ProcStatReader() = default;

  // Replaces the table with the file's current content. Throws
  // std::runtime_error "Unable to open proc file <path>" (with ". Reason: "
  // and the cause when opening or reading raised one; the table is then
  // empty), or the conversion error of the first field that is not an
  // unsigned number (the rows before it stay in the table).
  void ReadFile();
  // The same as ReadFile for text already in memory.
  void ParseText(const std::string& text);

  // The numbers of the first line with exactly this label (case-sensitive);
  // valid until the next read. Throws std::runtime_error when absent.
  const std::vector<std::uint64_t>& GetValues(const std::string& label) const;
  // Processors: labels containing "cpu" in any letter case, less the
  // aggregate "cpu" line; never less than 1.
  std::uint32_t GetCPUCount() const;
  const std::string& GetFileName() const { return m_fileName; }
  const ValueTable& GetAllValues() const { return m_procFileValues; }

 private:
  const std::string m_fileName;
  ValueTable m_procFileValues;
};

}  // namespace System::Proc
