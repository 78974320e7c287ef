#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/KeyValueFileReader.h"
#include "system/linux/proc/ReadTime.h"

namespace System::Proc {

inline const std::string DELIMITER = " ";

// Reader of /proc/vmstat: one "name value" pair per line
// ("pgpgin 1234"), counters since boot; some count kilobytes.
class ProcVmStat : public Common::KeyValueFileReader {
 public:
  explicit ProcVmStat(const std::string& filename);

  // Advances the read time, then reads the file; the base reader's
  // std::runtime_error propagates (the read time has advanced all the same).
  void Read();

  boost::posix_time::ptime GetLastReadTime() const { return m_readTime.GetLast(); }
  boost::posix_time::time_duration GetActualInterval() const { return m_readTime.GetInterval(); }
  // The key's number as it is. Throws std::runtime_error for a missing key or
  // a value that is not a number.
  std::uint64_t getValue(const std::string& key) const;
  // The key's number times 1024 (for counters kept in kilobytes).
  std::uint64_t getKBValueInBytes(const std::string& key) const;

  // Interval since the previous read (zero for the first), then the read
  // time becomes now.
  void SetReadTime() { m_readTime.Mark(); }

 private:
  ReadTime m_readTime;
};

}  // namespace System::Proc
