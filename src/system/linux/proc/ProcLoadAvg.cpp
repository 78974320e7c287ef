#include "system/linux/proc/ProcLoadAvg.h"

#include <cstdlib>
#include <stdexcept>

#include "common/Container/SplitString.h"
#include "common/Math/Math.h"
#include "common/utils/Clock.h"
#include "system/linux/proc/ReadFileChecked.h"

namespace System::Proc {

namespace {

std::uint64_t Convert(const std::string& text, const char* what) {
  try {
    return Common::Math::StringToUint64(text);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Failed to convert the ") + what + " value. Reason: " + e.what());
  }
}

}  // namespace

ProcLoadAvg::ProcLoadAvg(const std::string& filename)
    : m_filename(filename), m_actualInterval(boost::posix_time::time_duration(0, 0, 0)) {}

void ProcLoadAvg::SetReadTime() {
  if (m_lastRead.is_not_a_date_time()) {
    m_actualInterval = boost::posix_time::time_duration(0, 0, 0);
  } else {
    m_actualInterval = Common::Utils::Clock::UtcNow() - m_lastRead;
  }
  m_lastRead = Common::Utils::Clock::UtcNow();
}

void ProcLoadAvg::Read() {
  std::string text;
  bool opened = false;
  try {
    opened = ReadFileChecked(m_filename, text);
  } catch (const std::exception&) {
    // Opened but unreadable (a directory in the file's place): the same as
    // a file that cannot be opened.
    opened = false;
  }
  if (!opened) {
    throw std::runtime_error("Unable to open loadavg file " + m_filename + " for reading.");
  }
  SetReadTime();
  ParseText(text);
}

void ProcLoadAvg::ParseText(const std::string& text) {
  // Only blanks separate: the final line feed stays on the last field.
  const auto fields = Common::Container::SplitString(text, " ");
  if (fields.size() != 5) {
    throw std::runtime_error("Unexpected number of fields in the " + m_filename + " file. Expecting 5");
  }
  const auto queue = Common::Container::SplitString(fields[3], "/");
  if (queue.size() != 2) {
    throw std::runtime_error("Unexpected number of fields reading run queue size in the " + m_filename +
                             " file. Expecting 2");
  }
  m_runqSize = Convert(std::string(queue[0]), "run queue");
  m_totalProcessCount = Convert(std::string(queue[1]), "total process count");
  m_one_min_load_avg = std::strtod(std::string(fields[0]).c_str(), nullptr);
  m_five_min_load_avg = std::strtod(std::string(fields[1]).c_str(), nullptr);
  m_fifteen_min_load_avg = std::strtod(std::string(fields[2]).c_str(), nullptr);
  std::string lastPid(fields[4]);
  std::erase(lastPid, '\n');
  m_last_pid = Convert(lastPid, "last PID");
}

}  // namespace System::Proc
