#include "system/linux/proc/ProcPidStat.h"

#include <filesystem>

#include <strings.h>

#include <boost/utility/string_ref.hpp>

#include "common/Container/SplitString.h"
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

// The whole file; empty when it cannot be opened or reading fails.
std::string GetFileContents(const std::string& path) {
  return ReadProcFile(path);
}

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
std::vector<std::string> GetPidPaths() {
  const std::string root = System::getFSPrefix() + "/proc";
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
// ignored, "stoull" errors for no number or more than 64 bits.
std::uint64_t ToUint64(boost::string_ref text) {
  return std::stoull(std::string(text.data(), text.size()));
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
  const boost::string_ref rest(text.data() + close + 1, text.size() - close - 1);
  const std::vector<boost::string_ref> after = Common::Container::SplitString(rest, " ");
  // Fields 0 and 1 come before the text that was split.
  if (after.size() + 2 < STAT_MIN_FIELDS) {
    return false;
  }
  fields.utime = after[STAT_UTIME - 2];
  fields.stime = after[STAT_STIME - 2];
  fields.startTime = after[STAT_START_TIME - 2];
  return true;
}

bool SplitStatm(const std::string& text, boost::string_ref& share) {
  const std::vector<boost::string_ref> fields = Common::Container::SplitString(text, " ");
  if (fields.size() < STATM_MIN_FIELDS) {
    return false;
  }
  share = fields[STATM_SHARE];
  return true;
}

void SetStatFields(const StatFields& fields, ProcPidStats& record) {
  record.startTime = ToUint64(fields.startTime);
  record.utime = ToUint64(fields.utime);
  record.stime = ToUint64(fields.stime);
}

bool KeyIs(boost::string_ref field, const char* key, std::size_t keyLength) {
  return field.size() == keyLength && ::strncasecmp(field.data(), key, keyLength) == 0;
}

// Member of ProcPidStats that a numeric status row sets, with the field that
// holds its value.
struct StatusKey {
  const char* key;
  std::size_t length;
  std::uint64_t ProcPidStats::*member;
  std::size_t field;
};

constexpr StatusKey NUMERIC_KEYS[] = {
    {"Pid", 3, &ProcPidStats::pid, 1},        {"PPid", 4, &ProcPidStats::ppid, 1},
    {"Tgid", 4, &ProcPidStats::tid, 1},       {"Uid", 3, &ProcPidStats::euid, 2},
    {"Gid", 3, &ProcPidStats::egid, 2},       {"VmRSS", 5, &ProcPidStats::vm_rss, 1},
    {"VmSize", 6, &ProcPidStats::vm_size, 1}, {"Threads", 7, &ProcPidStats::nlwp, 1},
};

// The "Name" row's value is the rest of the row after the colon that follows
// the key, without the blanks and tabs right after that colon: a name may
// hold blanks and colons of its own ("kworker/u32:1+flush-254:0").
void SetCommand(const std::string& text, boost::string_ref key, ProcPidStats& record) {
  const std::size_t keyEnd = static_cast<std::size_t>(key.end() - text.data());
  std::size_t rowEnd = text.find('\n', keyEnd);
  if (rowEnd == std::string::npos) {
    rowEnd = text.size();
  }
  const std::size_t colon = text.find(':', keyEnd);
  if (colon == std::string::npos || colon >= rowEnd) {
    return;  // not the kernel's layout: keep what the record holds
  }
  std::size_t start = colon + 1;
  while (start < rowEnd && (text[start] == ' ' || text[start] == '\t')) {
    ++start;
  }
  record.command.assign(text, start, rowEnd - start);
}

}  // namespace

void ProcPidStat::ParseStatus(const std::string& text, ProcPidStats& record) {
  std::vector<std::vector<boost::string_ref>> rows;
  Common::Container::SplitString(boost::string_ref(text.data(), text.size()), "\n", " \t:", rows);
  for (const auto& row : rows) {
    if (row.empty()) {
      continue;
    }
    if (KeyIs(row[0], "name", 4)) {
      SetCommand(text, row[0], record);
      continue;
    }
    for (const StatusKey& key : NUMERIC_KEYS) {
      if (KeyIs(row[0], key.key, key.length)) {
        // A row without its value field is not the kernel's: leave it out.
        if (row.size() > key.field) {
          record.*key.member = ToUint64(row[key.field]);
        }
        break;
      }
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
  m_processes.clear();
  const std::vector<std::string> paths = GetPidPaths();
  m_processes.reserve(paths.size());
  for (const std::string& path : paths) {
    // A process that ended since the listing has nothing more to read.
    const std::string status = GetFileContents(path + "/status");
    if (status.empty()) {
      continue;
    }
    const std::string stat = GetFileContents(path + "/stat");
    const std::string statm = GetFileContents(path + "/statm");
    ProcPidStats record;
    if (ParseProcess(path, status, stat, statm, record)) {
      m_processes.push_back(std::move(record));
    }
  }
}

std::string ProcPidStat::GetFullCommand(const std::string& pid) const {
  return ParseCmdline(GetFileContents(System::getFSPrefix() + "/proc/" + pid + "/cmdline"));
}

}  // namespace System::Proc
