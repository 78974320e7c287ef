#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logging/Log.h"

namespace TestSupport {

// Records (severity, text) of every message that passes the logger's
// threshold while it lives. Sets the threshold on construction and restores
// the previous one on destruction.
class LogCapture {
 public:
  explicit LogCapture(Common::Logging::SeverityLevels threshold = Common::Logging::fine);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  using Entry = std::pair<Common::Logging::SeverityLevels, std::string>;
  std::vector<Entry> Entries() const;
  // Texts logged at exactly this severity, in order.
  std::vector<std::string> Texts(Common::Logging::SeverityLevels severity) const;
  // Every text, in order, whatever the severity.
  std::vector<std::string> AllTexts() const;
  bool Contains(Common::Logging::SeverityLevels severity, const std::string& text) const;
  std::size_t Count(Common::Logging::SeverityLevels severity, const std::string& text) const;
  void Clear();

 private:
  static void Record(void* self, Common::Logging::SeverityLevels severity, const std::string& text);

  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;
  Common::Logging::SeverityLevels m_previous;
};

}  // namespace TestSupport
