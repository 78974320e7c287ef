#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

namespace Common::Logging {

constexpr std::uintmax_t LOG_ROTATION_SIZE = 5242880;     // 5 MiB per file
constexpr std::uintmax_t LOG_MAX_TOTAL_SIZE = 104857600;  // 100 MiB of log files in the directory
constexpr std::uintmax_t LOG_MIN_FREE_SPACE = 104857600;  // 100 MiB left free on the disk
constexpr const char* LOG_FILE_NAME_PATTERN = "%Y_%m_%d_%3N.log";

// How the log files are named, rotated and bounded. The file sink is built
// from exactly these values.
struct LogFileSettings {
  std::string fileNamePattern;  // log directory followed by LOG_FILE_NAME_PATTERN
  std::string targetDirectory;  // rotated files stay where they are
  std::uintmax_t rotationSize = LOG_ROTATION_SIZE;
  // Daily rotation time point, local time (the date in the file name is local too).
  unsigned rotationHour = 0;
  unsigned rotationMinute = 0;
  unsigned rotationSecond = 0;
  std::uintmax_t maxTotalSize = LOG_MAX_TOTAL_SIZE;
  std::uintmax_t minFreeSpace = LOG_MIN_FREE_SPACE;
};

// The settings for a log directory given with its trailing "/".
LogFileSettings MakeLogFileSettings(const std::string& directory);

// Time-based rotation predicate of the file sink: true at the first check made
// at or after the daily time point that follows the opening of the current
// file. It reads the local time from the clock seam, so a test can cross
// midnight without waiting for it. Copies share their state: the sink calls
// the predicate before writing a record and Restart when it opens a file,
// both under the sink's own lock.
class DailyRotation {
 public:
  DailyRotation(unsigned hour, unsigned minute, unsigned second);
  bool operator()() const;
  // A new file was opened now.
  void Restart() const;

 private:
  struct State {
    boost::posix_time::time_duration timeOfDay;
    boost::posix_time::ptime next;  // not_a_date_time until the first file or check
  };
  boost::posix_time::ptime NextAfter(const boost::posix_time::ptime& now) const;

  std::shared_ptr<State> m_state;
};

}  // namespace Common::Logging
