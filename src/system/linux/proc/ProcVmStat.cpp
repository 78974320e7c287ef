#include "system/linux/proc/ProcVmStat.h"

#include "common/Math/Math.h"
#include "common/utils/Clock.h"
#include "system/linux/proc/ProcMemInfo.h"

namespace System::Proc {

ProcVmStat::ProcVmStat(const std::string& filename)
    : Common::KeyValueFileReader(filename, DELIMITER), m_actualInterval(boost::posix_time::time_duration(0, 0, 0)) {}

void ProcVmStat::SetReadTime() {
  if (m_lastRead.is_not_a_date_time()) {
    m_actualInterval = boost::posix_time::time_duration(0, 0, 0);
  } else {
    m_actualInterval = Common::Utils::Clock::UtcNow() - m_lastRead;
  }
  m_lastRead = Common::Utils::Clock::UtcNow();
}

void ProcVmStat::Read() {
  SetReadTime();
  ReadFile();
}

std::uint64_t ProcVmStat::getValue(const std::string& key) const {
  return Common::Math::StringToUint64(GetValue(key));
}

std::uint64_t ProcVmStat::getKBValueInBytes(const std::string& key) const {
  return getValue(key) * KB_TO_BYTES;
}

}  // namespace System::Proc
