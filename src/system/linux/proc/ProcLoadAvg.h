#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "system/linux/proc/ReadTime.h"

namespace System::Proc {

// Reader of /proc/loadavg: one line of five blank-separated fields, the 1, 5
// and 15 minute load averages, "runnable/existing" scheduling entities and
// the most recently assigned process id ("0.52 0.58 0.59 3/1234 56789\n").
class ProcLoadAvg {
 public:
  explicit ProcLoadAvg(const std::string& filename);
  ~ProcLoadAvg() = default;

  // Reads the file, advances the read time, then parses. Throws
  // std::runtime_error "Unable to open loadavg file <path> for reading." (and
  // nothing changes) or the parse errors of ParseText (the read time has then
  // advanced).
  void Read();
  // Parses the file's text into the numbers without touching the read time.
  // Numbers assigned before a failure keep their new values.
  void ParseText(const std::string& text);

  boost::posix_time::ptime GetLastReadTime() const { return m_readTime.GetLast(); }
  boost::posix_time::time_duration GetActualInterval() const { return m_readTime.GetInterval(); }
  double GetOneMinLoadAvg() const { return m_one_min_load_avg; }
  double GetFiveMinLoadAvg() const { return m_five_min_load_avg; }
  double GetFifteenMinLoadAvg() const { return m_fifteen_min_load_avg; }
  std::uint64_t GetRunQueueSize() const { return m_runqSize; }
  std::uint64_t GetTotalProcessCount() const { return m_totalProcessCount; }
  std::uint64_t GetLastPid() const { return m_last_pid; }
  const std::string& GetFilename() const { return m_filename; }

  // Interval since the previous read (zero for the first), then the read
  // time becomes now.
  void SetReadTime() { m_readTime.Mark(); }

 private:
  std::string m_filename;
  ReadTime m_readTime;
  double m_one_min_load_avg = 0;
  double m_five_min_load_avg = 0;
  double m_fifteen_min_load_avg = 0;
  std::uint64_t m_runqSize = 0;
  std::uint64_t m_totalProcessCount = 0;
  std::uint64_t m_last_pid = 0;
};

}  // namespace System::Proc
