/*
 * Captures logger messages by registering the static Record as the logger's capture sink, with
 * this object as its context. The logger calls Record for each message that passes the threshold,
 * and Record appends it under the mutex. Every query copies or scans the list under that same
 * mutex. Construction saves the old threshold before setting the new one, and destruction undoes
 * both steps in reverse order.
 */
#include "support/LogCapture.h"

#include <algorithm>

namespace TestSupport {

using Common::Logging::Log;
using Common::Logging::SeverityLevels;

// The initializer reads the threshold before the body overwrites it, which is what lets the
// destructor put the original back.
LogCapture::LogCapture(SeverityLevels threshold) : m_previous(Log::Get().GetSeverityLevel()) {
  Log::Get().SetSeverityLevel(threshold);
  Log::Get().SetCaptureSink(&LogCapture::Record, this);
}

LogCapture::~LogCapture() {
  // The sink is detached first, so no message logged during teardown reaches an object whose
  // members are going away.
  Log::Get().SetCaptureSink(nullptr, nullptr);
  Log::Get().SetSeverityLevel(m_previous);
}

// Record is static so it can be handed over as a plain function pointer; self is the this passed
// in the constructor.
void LogCapture::Record(void* self, SeverityLevels severity, const std::string& text) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard<std::mutex> lock(capture->m_mutex);
  capture->m_entries.emplace_back(severity, text);
}

std::vector<LogCapture::Entry> LogCapture::Entries() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries;
}

std::vector<std::string> LogCapture::Texts(SeverityLevels severity) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> texts;
  for (const auto& [s, t] : m_entries) {
    if (s == severity) {
      texts.push_back(t);
    }
  }
  return texts;
}

std::vector<std::string> LogCapture::AllTexts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> texts;
  for (const auto& entry : m_entries) {
    texts.push_back(entry.second);
  }
  return texts;
}

bool LogCapture::Contains(SeverityLevels severity, const std::string& text) const { return Count(severity, text) > 0; }

std::size_t LogCapture::Count(SeverityLevels severity, const std::string& text) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Whole pairs are compared: an entry counts only when its severity matches and its text is
  // exactly equal, so a substring gives zero.
  return static_cast<std::size_t>(std::count(m_entries.begin(), m_entries.end(), Entry{severity, text}));
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.clear();
}

}  // namespace TestSupport
