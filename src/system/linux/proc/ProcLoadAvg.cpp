/*
 * Turns the one line of /proc/loadavg into three load averages and three counts. Read stamps the
 * read time before parsing, while ParseText can be fed text directly; Convert names the failing
 * field in its error.
 */
#include "system/linux/proc/ProcLoadAvg.h"

#include <cstdlib>
#include <stdexcept>

#include "common/Container/SplitString.h"
#include "common/Math/Math.h"
#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

namespace {

std::uint64_t Convert(const std::string& text, const char* what) {
  try {
    return Common::Math::StringToUint64(text);
  } catch (const std::runtime_error& e) {
    // Only runtime_error is rewrapped; other exceptions from the conversion pass through
    // unchanged.
    throw std::runtime_error(std::string("Failed to convert the ") + what + " value. Reason: " + e.what());
  }
}

}  // namespace

ProcLoadAvg::ProcLoadAvg(const std::string& filename) : m_filename(filename) {}

void ProcLoadAvg::Read() {
  // Opened but unreadable (a directory in the file's place) is the same as a
  // file that cannot be opened.
  const FileReadResult file = ReadWholeFile(m_filename);
  // The status is checked before SetReadTime, so a failed read leaves the previous read time and
  // interval in place.
  if (file.status != FileReadStatus::OK) {
    throw std::runtime_error("Unable to open loadavg file " + m_filename + " for reading.");
  }
  SetReadTime();
  ParseText(file.content);
}

void ProcLoadAvg::ParseText(const std::string& text) {
  // Only blanks separate: the final line feed stays on the last field.
  const auto fields = Common::Container::SplitString(text, " ");
  if (fields.size() != 5) {
    throw std::runtime_error("Unexpected number of fields in the " + m_filename + " file. Expecting 5");
  }
  // For "3/1234" this gives a run queue of 3 and a total of 1234.
  const auto queue = Common::Container::SplitString(fields[3], "/");
  if (queue.size() != 2) {
    throw std::runtime_error("Unexpected number of fields reading run queue size in the " + m_filename +
                             " file. Expecting 2");
  }
  m_runqSize = Convert(std::string(queue[0]), "run queue");
  m_totalProcessCount = Convert(std::string(queue[1]), "total process count");
  // With no end pointer, strtod turns a field that is not a number into 0 rather than an error.
  m_one_min_load_avg = std::strtod(std::string(fields[0]).c_str(), nullptr);
  m_five_min_load_avg = std::strtod(std::string(fields[1]).c_str(), nullptr);
  m_fifteen_min_load_avg = std::strtod(std::string(fields[2]).c_str(), nullptr);
  std::string lastPid(fields[4]);
  // The last field arrives as "56789\n"; removing the line feed leaves 56789.
  std::erase(lastPid, '\n');
  m_last_pid = Convert(lastPid, "last PID");
}

}  // namespace System::Proc
