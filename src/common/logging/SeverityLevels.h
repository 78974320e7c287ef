#pragma once

#include <cstdint>

namespace Common::Logging {

// Ordered: a statement passes when its severity is at or above the threshold.
enum SeverityLevels : std::uint8_t { fine = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

// Kinds of sink that Log::Initialize can be asked for.
enum class LoggingSubsystemType : std::uint8_t {
  File = 0,
  StandardOut = 1,
  Syslog = 2,
  EventLog = 3,
  SuppressLog = 4,
  Unknown = 5
};

}  // namespace Common::Logging
