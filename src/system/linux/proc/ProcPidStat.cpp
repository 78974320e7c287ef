#include "system/linux/proc/ProcPidStat.h"

#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <boost/utility/string_ref.hpp>

#include "common/logging/Log.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

namespace {

// Fields of the stat line, counted from 0 (0 is the id, 1 the command).
constexpr std::size_t STAT_UTIME = 13;
constexpr std::size_t STAT_STIME = 14;
constexpr std::size_t STAT_START_TIME = 21;
constexpr std::size_t STAT_MIN_FIELDS = 22;
// Field of the statm line holding the shared pages.
constexpr std::size_t STATM_SHARE = 2;
constexpr std::size_t STATM_MIN_FIELDS = 3;

bool IsProcessName(const std::string& name) {
  if (name.empty()) {
    return false;
  }
  for (const char c : name) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// Full paths of the numeric entries of <prefix>/proc in listing order.
std::vector<std::string> GetPidPaths(const std::string& prefix) {
  const std::string root = prefix + "/proc";
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (IsProcessName(name)) {
      paths.push_back(root + "/" + name);
    }
  }
  return paths;
}

// std::stoull on a view: leading white space skipped, text after the digits
// ignored, "stoull" errors for no number or more than 64 bits. Up to 19
// digits cannot overflow, so the kernel's plain numbers skip the copy that
// std::stoull needs; anything else goes through it unchanged.
std::uint64_t ToUint64(boost::string_ref text) {
  constexpr std::size_t SAFE_DIGITS = 19;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < text.size() && digits <= SAFE_DIGITS && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits > 0 && digits <= SAFE_DIGITS) {
    return value;
  }
  return std::stoull(std::string(text.data(), text.size()));
}

// Walks the fields of a text one at a time, giving exactly the pieces that
// Common::Container::SplitString gives for the same separators (no empty
// pieces) without building a list: a process table is read every cycle, and
// only a few fields of each file are wanted.
class Fields {
 public:
  Fields(const char* begin, const char* end) : m_position(begin), m_end(end) {}

  template <typename IsSeparator>
  bool Next(boost::string_ref& field, IsSeparator isSeparator) {
    while (m_position < m_end && isSeparator(*m_position)) {
      ++m_position;
    }
    if (m_position == m_end) {
      return false;
    }
    const char* start = m_position;
    while (m_position < m_end && !isSeparator(*m_position)) {
      ++m_position;
    }
    field = boost::string_ref(start, static_cast<std::size_t>(m_position - start));
    return true;
  }

 private:
  const char* m_position;
  const char* m_end;
};

bool IsBlank(char c) {
  return c == ' ';
}
bool IsStatusSeparator(char c) {
  return c == ' ' || c == '\t' || c == ':';
}

// The three stat fields this reader uses. The command (field 1) is written in
// parentheses and may itself hold blanks and parentheses, so it runs from the
// first "(" to the last ")"; the fields after it are separated by blanks.
struct StatFields {
  boost::string_ref utime;
  boost::string_ref stime;
  boost::string_ref startTime;
};

bool SplitStat(const std::string& text, StatFields& fields) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return false;
  }
  // Fields 0 and 1 come before the text that is walked.
  Fields after(text.data() + close + 1, text.data() + text.size());
  boost::string_ref field;
  for (std::size_t index = 2; index < STAT_MIN_FIELDS; ++index) {
    if (!after.Next(field, IsBlank)) {
      return false;
    }
    if (index == STAT_UTIME) {
      fields.utime = field;
    } else if (index == STAT_STIME) {
      fields.stime = field;
    } else if (index == STAT_START_TIME) {
      fields.startTime = field;
    }
  }
  return true;
}

bool SplitStatm(const std::string& text, boost::string_ref& share) {
  Fields fields(text.data(), text.data() + text.size());
  for (std::size_t index = 0; index < STATM_MIN_FIELDS; ++index) {
    if (!fields.Next(share, IsBlank)) {
      return false;
    }
  }
  static_assert(STATM_SHARE + 1 == STATM_MIN_FIELDS, "the last field walked is the shared pages");
  return true;
}

void SetStatFields(const StatFields& fields, ProcPidStats& record) {
  record.startTime = ToUint64(fields.startTime);
  record.utime = ToUint64(fields.utime);
  record.stime = ToUint64(fields.stime);
}

// Equal length and equal letters whatever their case; `lowerKey` is written
// in lower case letters only.
bool KeyIs(boost::string_ref field, boost::string_ref lowerKey) {
  if (field.size() != lowerKey.size()) {
    return false;
  }
  for (std::size_t i = 0; i < field.size(); ++i) {
    if ((field[i] | 0x20) != lowerKey[i]) {
      return false;
    }
  }
  return true;
}

// Member of ProcPidStats that a numeric status row sets, with the field that
// holds its value.
struct StatusKey {
  boost::string_ref lowerKey;
  std::uint64_t ProcPidStats::*member;
  std::size_t field;
};

const StatusKey NUMERIC_KEYS[] = {
    {"pid", &ProcPidStats::pid, 1},        {"ppid", &ProcPidStats::ppid, 1},    {"tgid", &ProcPidStats::tid, 1},
    {"uid", &ProcPidStats::euid, 2},       {"gid", &ProcPidStats::egid, 2},     {"vmrss", &ProcPidStats::vm_rss, 1},
    {"vmsize", &ProcPidStats::vm_size, 1}, {"threads", &ProcPidStats::nlwp, 1},
};

// The "Name" row's value is the rest of the row after the colon that follows
// the key, without the blanks and tabs right after that colon: a name may
// hold blanks and colons of its own ("kworker/u32:1+flush-254:0").
void SetCommand(const char* keyEnd, const char* rowEnd, ProcPidStats& record) {
  const char* colon = keyEnd;
  while (colon < rowEnd && *colon != ':') {
    ++colon;
  }
  if (colon == rowEnd) {
    return;  // not the kernel's layout: keep what the record holds
  }
  const char* start = colon + 1;
  while (start < rowEnd && (*start == ' ' || *start == '\t')) {
    ++start;
  }
  record.command.assign(start, rowEnd);
}

}  // namespace

// /proc/<pid>/status: rows of a key, a colon and values separated by tabs
// (blanks inside some values); fields are split at blank, tab and colon.
void ProcPidStat::ParseStatus(const std::string& text, ProcPidStats& record) {
  const char* row = text.data();
  const char* const end = text.data() + text.size();
  while (row < end) {
    const char* rowEnd = static_cast<const char*>(std::memchr(row, '\n', static_cast<std::size_t>(end - row)));
    if (rowEnd == nullptr) {
      rowEnd = end;
    }
    Fields fields(row, rowEnd);
    row = rowEnd + 1;
    boost::string_ref key;
    if (!fields.Next(key, IsStatusSeparator)) {
      continue;
    }
    if (KeyIs(key, "name")) {
      SetCommand(key.end(), rowEnd, record);
      continue;
    }
    for (const StatusKey& candidate : NUMERIC_KEYS) {
      if (!KeyIs(key, candidate.lowerKey)) {
        continue;
      }
      boost::string_ref value;
      std::size_t index = 0;
      while (index < candidate.field && fields.Next(value, IsStatusSeparator)) {
        ++index;
      }
      // A row without its value field is not the kernel's: leave it out.
      if (index == candidate.field) {
        record.*candidate.member = ToUint64(value);
      }
      break;
    }
  }
}

bool ProcPidStat::ParseStat(const std::string& text, ProcPidStats& record) {
  StatFields fields;
  if (!SplitStat(text, fields)) {
    return false;
  }
  SetStatFields(fields, record);
  return true;
}

bool ProcPidStat::ParseStatm(const std::string& text, ProcPidStats& record) {
  boost::string_ref share;
  if (!SplitStatm(text, share)) {
    return false;
  }
  record.share = ToUint64(share);
  return true;
}

bool ProcPidStat::ParseProcess(const std::string& path, const std::string& status, const std::string& stat,
                               const std::string& statm, ProcPidStats& record) {
  if (status.empty() || stat.empty() || statm.empty()) {
    return false;
  }
  // Both field counts are checked before any value is converted, so a short
  // stat or statm line always means a logged skip, never a conversion error.
  StatFields statFields;
  if (!SplitStat(stat, statFields)) {
    Common::Logging::Log::Get()(Common::Logging::error)
        << "The process with ID " << path << " has unexpected data in the stat file.";
    return false;
  }
  boost::string_ref share;
  if (!SplitStatm(statm, share)) {
    Common::Logging::Log::Get()(Common::Logging::error)
        << "The process with ID " << path << " has unexpected data in the statm file.";
    return false;
  }
  ParseStatus(status, record);
  SetStatFields(statFields, record);
  record.share = ToUint64(share);
  return true;
}

std::string ProcPidStat::ParseCmdline(std::string text) {
  if (text.empty()) {
    return text;
  }
  for (char& c : text) {
    if (c == '\0') {
      c = ' ';
    }
  }
  // The kernel ends the last argument with a NUL too.
  text.pop_back();
  return text;
}

void ProcPidStat::LoadAllStats() {
  LoadAllStats(System::getFSPrefix());
}

void ProcPidStat::LoadAllStats(const std::string& prefix, bool withIO) {
  m_processes.clear();
  m_ioFiles.clear();
  const std::vector<std::string> paths = GetPidPaths(prefix);
  m_processes.reserve(paths.size());
  m_ioFiles.reserve(withIO ? paths.size() : 0);
  for (const std::string& path : paths) {
    // The files are opened relative to the process directory, so the path to
    // it (and the kernel's check of the process behind it) is walked once
    // per process instead of once per file.
    const int directory = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
      continue;  // the process ended since the listing
    }
    const std::string status = ReadWholeFileAt(directory, "status").content;
    if (status.empty()) {
      ::close(directory);
      continue;
    }
    const std::string stat = ReadWholeFileAt(directory, "stat").content;
    const std::string statm = ReadWholeFileAt(directory, "statm").content;
    FileReadResult io;
    if (withIO) {
      io = ReadWholeFileAt(directory, "io");
    }
    ::close(directory);
    ProcPidStats record;
    if (ParseProcess(path, status, stat, statm, record)) {
      m_processes.push_back(std::move(record));
      if (withIO) {
        m_ioFiles.push_back(std::move(io));
      }
    }
  }
}

std::string ProcPidStat::GetFullCommand(const std::string& pid) const {
  return GetFullCommand(pid, System::getFSPrefix());
}

std::string ProcPidStat::GetFullCommand(const std::string& pid, const std::string& prefix) const {
  return ParseCmdline(ReadProcFile(prefix + "/proc/" + pid + "/cmdline"));
}

}  // namespace System::Proc
