// Debian's Boost.Log is built with native syslog support; the macro makes the
// native implementation selectable from the headers.
#ifndef BOOST_LOG_USE_NATIVE_SYSLOG
#define BOOST_LOG_USE_NATIVE_SYSLOG
#endif

#include "common/logging/Log.h"

#include <cctype>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <utility>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/syslog_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/make_shared.hpp>

#include "common/logging/LogFileSettings.h"
#include "common/utils/Clock.h"
#include "common/utils/ValidateWriteableDirectory.h"

namespace Common::Logging {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;
namespace expr = boost::log::expressions;

namespace {

// Records on this channel are rejected by both sink filters through IsMessageCacheRecord.
constexpr const char* MESSAGE_CACHE_CHANNEL = "MessageCache";

// Indexed by the enum value; a value of 6 or more prints "Unknown".
const char* const LINE_NAMES[] = {"Fine", "Debug", "Info", "Warning", "Error", "Fatal"};
// Must stay in enum order, because StringToSeverity returns the matching index as the level.
const char* const SETTING_NAMES[] = {"fine", "debug", "info", "warning", "error", "fatal"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const char* LineName(SeverityLevels severity) {
  const auto index = static_cast<std::size_t>(severity);
  return index < std::size(LINE_NAMES) ? LINE_NAMES[index] : "Unknown";
}

// "[2024-Jan-05 13:45:07] Info: " followed by the text.
std::string FormatLine(const boost::posix_time::ptime& now, SeverityLevels severity, const std::string& text) {
  const auto date = now.date();
  const auto time = now.time_of_day();
  char prefix[64];
  // The prefix is at most about 40 characters, so 64 bytes is enough. The modulo keeps the month
  // index within 0..11, so month 1 gives "Jan".
  std::snprintf(prefix, sizeof(prefix), "[%04d-%s-%02d %02d:%02d:%02d] %s: ", static_cast<int>(date.year()),
                MONTHS[(date.month().as_number() - 1) % 12], static_cast<int>(date.day()),
                static_cast<int>(time.hours()), static_cast<int>(time.minutes()), static_cast<int>(time.seconds()),
                LineName(severity));
  std::string line(prefix);
  line += text;
  return line;
}

// The message cache writes its own files through the same core on its own
// channel; those records must stay out of the log files.
bool IsMessageCacheRecord(const logging::attribute_value_set& values) {
  // Empty when the record carries no Channel attribute, as with records from this logger, so those
  // pass.
  const auto channel = logging::extract<std::string>("Channel", values);
  return channel && *channel == MESSAGE_CACHE_CHANNEL;
}

bool FileSinkAccepts(const logging::attribute_value_set& values) {
  return !IsMessageCacheRecord(values);
}

// Fine and debug lines never go to syslog, and neither does anything without
// a severity (the message cache's records).
bool SyslogSinkAccepts(const logging::attribute_value_set& values) {
  const auto severity = logging::extract<SeverityLevels>("Severity", values);
  // Example: info (2) is above debug (1) and passes; debug and fine fail.
  return severity && *severity > debug && !IsMessageCacheRecord(values);
}

}  // namespace

// ---------------------------------------------------------------------------
// File sink settings and daily rotation

LogFileSettings MakeLogFileSettings(const std::string& directory) {
  LogFileSettings settings;
  // The pattern is appended directly, so the directory needs its trailing "/": "logs/" gives
  // "logs/%Y_%m_%d_%3N.log".
  settings.fileNamePattern = directory + LOG_FILE_NAME_PATTERN;
  settings.targetDirectory = directory;
  return settings;
}

// Every copy shares m_state, so the copy held by the backend and the copy in the open handler read
// and move the same next time point.
DailyRotation::DailyRotation(unsigned hour, unsigned minute, unsigned second) : m_state(std::make_shared<State>()) {
  m_state->timeOfDay =
      boost::posix_time::hours(hour) + boost::posix_time::minutes(minute) + boost::posix_time::seconds(second);
}

boost::posix_time::ptime DailyRotation::NextAfter(const boost::posix_time::ptime& now) const {
  // Example with a midnight rotation: at 23:59:50 the next point is the coming midnight. At
  // exactly 00:00:00, next equals now, so it moves one day on.
  boost::posix_time::ptime next(now.date(), m_state->timeOfDay);
  if (next <= now) {
    next += boost::gregorian::days(1);
  }
  return next;
}

void DailyRotation::Restart() const {
  m_state->next = NextAfter(Utils::Clock::LocalNow());
}

bool DailyRotation::operator()() const {
  const auto now = Utils::Clock::LocalNow();
  // The first check made before any file opening only sets the time point and never rotates.
  if (m_state->next.is_special()) {
    m_state->next = NextAfter(now);
    return false;
  }
  if (now < m_state->next) {
    return false;
  }
  // Moves the point past now, so a second check in the same second does not rotate again.
  m_state->next = NextAfter(now);
  return true;
}

// ---------------------------------------------------------------------------
// Log statements

LogStream::LogStream(SeverityLevels severity)
    : m_severity(severity), m_active(severity >= Log::Get().GetSeverityLevel()) {
  // The threshold is read once here; below it no string stream is ever built.
  if (m_active) {
    m_text.emplace();
  }
}

LogStream::~LogStream() {
  if (!m_active) {
    // Started below the threshold: nothing was kept, and an empty text would
    // be ignored anyway.
    return;
  }
  try {
    Log& log = Log::Get();
    // Checked again because the threshold may have been raised while the statement was being
    // built.
    if (m_severity < log.GetSeverityLevel()) {
      return;
    }
    // An empty statement is dropped by LogMsg.
    log.LogMsg(m_severity, m_text->str());
  } catch (...) {
    // A statement never throws into the code that logs.
  }
}

std::ostream& LogStream::stream() {
  if (m_active) {
    return *m_text;
  }
  // Built on first request only and writes into m_nullBuf, which discards everything.
  if (!m_null) {
    m_null.emplace(&m_nullBuf);
  }
  return *m_null;
}

// ---------------------------------------------------------------------------
// Log

struct Log::Sinks {
  // Held so that the core outlives the logger: the logger removes its sinks
  // from the core when it is destroyed at process exit.
  logging::core_ptr core = logging::core::get();
  // Used only under m_logMutex.
  logging::sources::severity_logger<SeverityLevels> logger;
  boost::shared_ptr<sinks::synchronous_sink<sinks::syslog_backend>> syslogBackend;
  boost::shared_ptr<sinks::synchronous_sink<sinks::text_file_backend>> fileSink;
};

namespace {

boost::shared_ptr<sinks::synchronous_sink<sinks::text_file_backend>> MakeFileSink(const LogFileSettings& s) {
  // Copied into the backend and into the open handler; both copies share one state.
  const DailyRotation rotation(s.rotationHour, s.rotationMinute, s.rotationSecond);
  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = s.fileNamePattern, keywords::rotation_size = s.rotationSize,
      keywords::time_based_rotation = rotation, keywords::auto_flush = true,
      keywords::auto_newline_mode = sinks::insert_if_missing);
  // The library asks the predicate only while a file is open; counting the day
  // from the file's opening makes a file opened just before midnight rotate
  // at the first record after it.
  backend->set_open_handler([rotation](std::ostream&) { rotation.Restart(); });
  // The collector keeps the directory under maxTotalSize and keeps minFreeSpace free by removing
  // the oldest rotated files.
  backend->set_file_collector(sinks::file::make_collector(keywords::target = s.targetDirectory,
                                                          keywords::max_size = s.maxTotalSize,
                                                          keywords::min_free_space = s.minFreeSpace));
  try {
    // Registers existing files with the collector, so the limits include them and the file counter
    // continues past them. A failure only writes a warning to standard error.
    backend->scan_for_files();
  } catch (...) {
    std::cerr << "boost scan_for_files exception occurred.  Existing log files for today may be overwritten."
              << std::endl;
  }

  auto sink = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
  // Only the message is written, because FormatLine already put the timestamp and severity into
  // it.
  sink->set_formatter(expr::stream << expr::smessage);
  sink->set_filter(&FileSinkAccepts);
  // Write errors inside the sink are swallowed rather than thrown back to push_record.
  sink->set_exception_handler(logging::make_exception_suppressor());
  return sink;
}

boost::shared_ptr<sinks::synchronous_sink<sinks::syslog_backend>> MakeSyslogSink() {
  // Writes through the system's own syslog interface, under the user facility.
  auto backend = boost::make_shared<sinks::syslog_backend>(keywords::facility = sinks::syslog::user,
                                                           keywords::use_impl = sinks::syslog::native);
  // fine and debug get no mapping; the sink filter keeps them out.
  sinks::syslog::custom_severity_mapping<SeverityLevels> mapping("Severity");
  mapping[info] = sinks::syslog::info;
  mapping[warning] = sinks::syslog::warning;
  mapping[error] = sinks::syslog::error;
  mapping[fatal] = sinks::syslog::critical;
  backend->set_severity_mapper(mapping);

  auto sink = boost::make_shared<sinks::synchronous_sink<sinks::syslog_backend>>(backend);
  sink->set_formatter(expr::stream << expr::smessage);
  sink->set_filter(&SyslogSinkAccepts);
  sink->set_exception_handler(logging::make_exception_suppressor());
  return sink;
}

}  // namespace

Log& Log::Get() {
  // A function-local static is built once on first use, even from several threads. It is destroyed
  // at exit, and the destructor then removes the sinks.
  static Log instance;
  return instance;
}

Log::Log() : m_sinks(std::make_unique<Sinks>()) {}

Log::~Log() {
  try {
    Reset();
  } catch (...) {
  }
}

// The threshold is set before any sink exists. Each sink is built outside the lock and swapped in
// under it. An exception from a later kind leaves the earlier sinks in place.
void Log::Initialize(std::vector<LoggingSubsystemType> kinds, SeverityLevels threshold) {
  SetSeverityLevel(threshold);
  for (const auto kind : kinds) {
    switch (kind) {
      case LoggingSubsystemType::File: {
        const std::string directory = GetLogDirectory();
        Utils::ValidateWriteableDirectory(directory);
        auto sink = MakeFileSink(MakeLogFileSettings(directory));
        std::lock_guard<std::mutex> lock(m_logMutex);
        // A second request for the same kind replaces the earlier sink instead of adding another.
        if (m_sinks->fileSink) {
          m_sinks->core->remove_sink(m_sinks->fileSink);
        }
        m_sinks->fileSink = sink;
        m_sinks->core->add_sink(sink);
        // A non-empty m_logType is what lets WriteLocked format and write lines.
        m_logType.push_back(LoggingSubsystemType::File);
        break;
      }
      case LoggingSubsystemType::Syslog: {
        auto sink = MakeSyslogSink();
        std::lock_guard<std::mutex> lock(m_logMutex);
        if (m_sinks->syslogBackend) {
          m_sinks->core->remove_sink(m_sinks->syslogBackend);
        }
        m_sinks->syslogBackend = sink;
        m_sinks->core->add_sink(sink);
        m_logType.push_back(LoggingSubsystemType::Syslog);
        break;
      }
      case LoggingSubsystemType::StandardOut:
        throw std::runtime_error("Not Supported");
      // These kinds add no sink and are accepted silently.
      case LoggingSubsystemType::EventLog:
      case LoggingSubsystemType::SuppressLog:
        break;
      case LoggingSubsystemType::Unknown:
      default:
        throw std::runtime_error("Unknown logging subsystem.");
    }
  }
}

void Log::LogMsg(SeverityLevels severity, const std::string& text) {
  // An empty text is not logged and not collected as an error.
  if (text.empty()) {
    return;
  }
  // Warnings and errors are collected even below the threshold; fatal texts are not collected.
  if (severity == warning || severity == error) {
    AddError(text);
  }
  if (severity < GetSeverityLevel()) {
    return;
  }

  // The lock covers the write and the echo, so lines from different threads do not interleave on
  // standard output.
  std::lock_guard<std::mutex> lock(m_logMutex);
  const std::string line = WriteLocked(severity, text);
  // Empty when no sink is open, so nothing is echoed without a sink either.
  if (line.empty() || !m_echoSTDOUT.load()) {
    return;
  }
  std::cout << line << '\n' << std::flush;
  // The stream state is tested after the flush, so a failed write is seen here.
  if (std::cout) {
    return;
  }
  // Standard output is closed (its reader went away) or broken: the echo
  // stops, and only the log's own sinks say so. The agent goes on.
  m_echoSTDOUT.store(false);
  // Calls WriteLocked and m_loggedErrors directly because m_logMutex is already held; AddError
  // would lock it a second time.
  if (ECHO_STOPPED_SEVERITY >= GetSeverityLevel()) {
    WriteLocked(ECHO_STOPPED_SEVERITY, ECHO_STOPPED_TEXT);
  }
  m_loggedErrors.Add(ECHO_STOPPED_TEXT);
}

std::string Log::WriteLocked(SeverityLevels severity, const std::string& text) {
  // The capture sees the text before the sink check, so a test gets it with no sink open.
  if (m_capture != nullptr) {
    m_capture(m_captureContext, severity, text);
  }
  if (m_logType.empty()) {
    return {};
  }
  // The line's timestamp is UTC, while file rotation and file names follow local time.
  std::string line = FormatLine(Utils::Clock::UtcNow(), severity, text);
  try {
    auto& logger = m_sinks->logger;
    // No record is opened when nothing in the core accepts it, and nothing is written.
    if (auto record = logger.open_record(keywords::severity = severity)) {
      logging::record_ostream stream(record);
      stream << line;
      stream.flush();
      logger.push_record(std::move(record));
    }
  } catch (...) {
    // A sink that cannot write (file not creatable, syslog gone) must not
    // take the process or the logging thread with it.
  }
  return line;
}

SeverityLevels Log::StringToSeverity(const std::string& name) const {
  // Compared in lower case: "WARNING" matches "warning" at index 3 and returns warning.
  std::string lower = name;
  for (auto& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::size_t i = 0; i < std::size(SETTING_NAMES); ++i) {
    if (lower == SETTING_NAMES[i]) {
      return static_cast<SeverityLevels>(i);
    }
  }
  throw std::runtime_error(name + " is not a valid severity level");
}

void Log::SetLogDirectory(const std::string& directory) {
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_logDirectory = directory;
}

std::string Log::GetLogDirectory() const {
  std::lock_guard<std::mutex> lock(m_logMutex);
  return m_logDirectory;
}

void Log::AddError(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_loggedErrors.Add(text);
}

std::set<std::string> Log::GetErrors() const {
  std::lock_guard<std::mutex> lock(m_logMutex);
  return m_loggedErrors.Texts();
}

void Log::ClearErrors() {
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_loggedErrors.Clear();
}

CollectedErrors Log::TakeErrors() {
  std::lock_guard<std::mutex> lock(m_logMutex);
  return m_loggedErrors.Take();
}

// Each sink is removed from the core before it is flushed, so no new record reaches it mid-flush.
// Flush errors are ignored.
void Log::Reset() {
  std::lock_guard<std::mutex> lock(m_logMutex);
  auto& core = m_sinks->core;
  if (m_sinks->fileSink) {
    core->remove_sink(m_sinks->fileSink);
    try {
      m_sinks->fileSink->flush();
    } catch (...) {
    }
    m_sinks->fileSink.reset();
  }
  if (m_sinks->syslogBackend) {
    core->remove_sink(m_sinks->syslogBackend);
    m_sinks->syslogBackend.reset();
  }
  m_logType.clear();
}

// Set under the mutex that WriteLocked runs under, so the pointer and its context never change in
// the middle of a call.
void Log::SetCaptureSink(CaptureSink sink, void* context) {
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_capture = sink;
  m_captureContext = context;
}

}  // namespace Common::Logging
