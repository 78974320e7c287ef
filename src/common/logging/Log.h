#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "common/logging/ErrorCollection.h"
#include "common/logging/SeverityLevels.h"

namespace Common::Logging {

// Stream buffer that accepts and throws away every character.
class NullLogBuffer : public std::streambuf {
 public:
  virtual ~NullLogBuffer() = default;

 protected:
  int_type overflow(int_type c) override { return c; }
};

class Log;

// One log statement: Log::Get()(severity) << a << b;  The collected text is
// handed to the logger as one line when the statement ends. Below the
// threshold nothing is formatted, stored or locked: the text stream is only
// built for a statement that will be written, so a suppressed statement costs
// a branch per insertion.
class LogStream {
 public:
  explicit LogStream(SeverityLevels severity);
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  virtual ~LogStream();

  template <typename T>
  LogStream& operator<<(const T& value) {
    if (m_active) {
      Text() << value;
    }
    return *this;
  }
  LogStream& operator<<(std::ostream& (*manip)(std::ostream&)) {
    if (m_active) {
      manip(Text());
    }
    return *this;
  }
  LogStream& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    if (m_active) {
      manip(Text());
    }
    return *this;
  }

  // The underlying stream, for code that needs a std::ostream&. Below the
  // threshold it writes into the null buffer.
  std::ostream& stream();
  SeverityLevels severity() const { return m_severity; }

 private:
  // Engaged only for a statement that started at or above the threshold.
  std::ostringstream& Text() { return *m_text; }

  NullLogBuffer m_nullBuf;
  SeverityLevels m_severity;
  bool m_active;
  std::optional<std::ostringstream> m_text;
  std::optional<std::ostream> m_null;
};

// Logged once when standard output can no longer be written and the echo
// stops.
inline constexpr SeverityLevels ECHO_STOPPED_SEVERITY = warning;
inline constexpr const char* ECHO_STOPPED_TEXT =
    "Standard output cannot be written to any more. Log lines are no longer echoed to it.";

class Log {
 public:
  static Log& Get();

  virtual void Initialize(std::vector<LoggingSubsystemType> kinds, SeverityLevels threshold);
  virtual ~Log();

  LogStream operator()(SeverityLevels severity) { return LogStream(severity); }

  void LogMsg(SeverityLevels severity, const std::string& text);
  SeverityLevels StringToSeverity(const std::string& name) const;

  // With the echo on, every line is also written to standard output until a
  // write fails there.
  void EchoToSTDOUT(bool echo) { m_echoSTDOUT.store(echo); }
  bool GetEchoToSTDOUT() const { return m_echoSTDOUT.load(); }
  SeverityLevels GetSeverityLevel() const { return m_severity.load(std::memory_order_relaxed); }
  void SetSeverityLevel(SeverityLevels level) { m_severity.store(level, std::memory_order_relaxed); }
  // Whether a statement of this severity is written. A statement discards
  // its insertions by itself, but not the arguments: a caller that would
  // build a costly text (a dump of a document) asks first.
  bool Keeps(SeverityLevels severity) const { return severity >= GetSeverityLevel(); }
  bool GetCommandLineOverride() const { return m_commandLineOverride.load(); }
  void SetCommandLineOverride(bool value) { m_commandLineOverride.store(value); }
  void SetLogDirectory(const std::string& directory);
  std::string GetLogDirectory() const;

  // The distinct warning and error texts since the last take: the newest
  // MAX_COLLECTED_ERROR_TEXTS are kept, the others only counted.
  void AddError(const std::string& text);
  std::set<std::string> GetErrors() const;
  void ClearErrors();
  // Takes the collected texts with the count of those left out and clears
  // them in one step, so that a text logged between a get and a clear is
  // never lost.
  CollectedErrors TakeErrors();

  // Flushes and removes every sink; used by tests and at shutdown.
  void Reset();

  // Test seam: receives (severity, text) of every message that passes the
  // threshold, whether or not a sink is open. One capture at a time.
  using CaptureSink = void (*)(void* context, SeverityLevels severity, const std::string& text);
  void SetCaptureSink(CaptureSink sink, void* context);

  std::vector<LoggingSubsystemType> m_logType;
  // The threshold: one byte, read without a lock by every statement.
  std::atomic<SeverityLevels> m_severity{info};

 private:
  Log();
  struct Sinks;

  // Hands one line to the capture and the sinks; m_logMutex is held. The
  // formatted line, or empty text when no sink is open.
  std::string WriteLocked(SeverityLevels severity, const std::string& text);

  std::unique_ptr<Sinks> m_sinks;  // holds the syslog backend and the file sink
  mutable std::mutex m_logMutex;
  std::atomic<bool> m_echoSTDOUT{false};
  ErrorCollection m_loggedErrors;
  std::atomic<bool> m_commandLineOverride{false};
  std::string m_logDirectory;
  CaptureSink m_capture = nullptr;
  void* m_captureContext = nullptr;
};

}  // namespace Common::Logging
