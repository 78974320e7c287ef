/*
 * Loads text in the kernel's /proc/stat layout into a table from label to numbers. ReadFile reads
 * the whole file and hands it to ParseText, which splits rows at newlines and fields at blanks,
 * tabs and colons. GetValues and GetCPUCount then query that table until the next read replaces
 * it.
 */
#include "system/linux/proc/ProcStatReader.h"

#include <cctype>
#include <stdexcept>

#include "common/Container/SplitString.h"
#include "common/Math/Math.h"
#include "system/linux/proc/ReadFileChecked.h"

namespace System::Proc {

ProcStatReader::ProcStatReader(const std::string& fileName) : m_fileName(fileName) {}

void ProcStatReader::ReadFile() {
  // Clearing before the read means that a failed open leaves an empty table behind, not the
  // previous snapshot.
  m_procFileValues.clear();
  std::string text;
  bool opened = false;
  try {
    opened = ReadFileChecked(m_fileName, text);
  } catch (const std::exception& e) {
    throw std::runtime_error("Unable to open proc file " + m_fileName + ". Reason: " + e.what());
  }
  if (!opened) {
    throw std::runtime_error("Unable to open proc file " + m_fileName);
  }
  ParseText(text);
}

void ProcStatReader::ParseText(const std::string& text) {
  // Cleared here as well, so that ParseText called on its own replaces the table instead of adding
  // to it.
  m_procFileValues.clear();
  std::vector<std::vector<boost::string_ref>> rows;
  Common::Container::SplitString(boost::string_ref(text), "\n", " \t:", rows);
  for (const auto& row : rows) {
    if (row.empty()) {
      // Only a blank line gives an empty row; the kernel writes none.
      continue;
    }
    std::vector<std::uint64_t> values;
    values.reserve(row.size() - 1);
    for (std::size_t i = 1; i < row.size(); ++i) {
      values.push_back(Common::Math::StringToUint64(std::string(row[i])));
    }
    // The first line with a label wins; try_emplace leaves a present label alone.
    m_procFileValues.try_emplace(std::string(row[0]), std::move(values));
  }
}

const std::vector<std::uint64_t>& ProcStatReader::GetValues(const std::string& label) const {
  const auto it = m_procFileValues.find(label);
  if (it == m_procFileValues.end()) {
    throw std::runtime_error("Label " + label + " was not found in proc file " + m_fileName);
  }
  return it->second;
}

std::uint32_t ProcStatReader::GetCPUCount() const {
  std::uint32_t count = 0;
  for (const auto& entry : m_procFileValues) {
    std::string upper = entry.first;
    for (char& c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (upper.find("CPU") != std::string::npos) {
      ++count;
    }
  }
  // For example, labels "cpu" and "cpu0" through "cpu3" count 5, and dropping the aggregate line
  // gives 4; a table with only "cpu", or with no such label, gives 1.
  return count > 1 ? count - 1 : 1;
}

}  // namespace System::Proc
