#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

// One process as its status, stat and statm files describe it. A line that
// the status file lacks (kernel threads have no VmRSS or VmSize) leaves its
// member at 0.
struct ProcPidStats {
  std::uint64_t pid = 0;        // status "Pid"
  std::uint64_t ppid = 0;       // status "PPid"
  std::uint64_t tid = 0;        // status "Tgid" (the thread group id)
  std::uint64_t startTime = 0;  // stat field 21: clock ticks after boot
  std::string command;          // status "Name": the kernel's short command name
  std::uint64_t euid = 0;       // status "Uid", the effective id (second of four)
  std::uint64_t egid = 0;       // status "Gid", the effective id (second of four)
  std::uint64_t vm_rss = 0;     // status "VmRSS", kB
  std::uint64_t vm_size = 0;    // status "VmSize", kB
  std::uint64_t share = 0;      // statm field 2: shared pages
  std::uint64_t nlwp = 0;       // status "Threads"
  std::uint64_t utime = 0;      // stat field 13: user-mode clock ticks
  std::uint64_t stime = 0;      // stat field 14: kernel-mode clock ticks
};

// A snapshot of every process below <prefix>/proc. A process that ends while
// it is read, or whose files cannot be read, is left out silently; one whose
// stat or statm text is cut short is left out with an error line. A status,
// stat or statm value that is not a number ends the load with the standard
// library's conversion error (std::invalid_argument / std::out_of_range,
// "stoull").
class ProcPidStat {
 public:
  using const_iterator = std::vector<ProcPidStats>::const_iterator;

  ProcPidStat() = default;
  ~ProcPidStat() = default;

  // Replaces the snapshot. The process directory's listing error
  // (std::filesystem::filesystem_error) and the conversion errors above
  // propagate.
  void LoadAllStats();
  // The same below a file-system prefix the caller has already read; with
  // `withIO` the io file of each process is read beside its other files
  // (GetIOFiles).
  void LoadAllStats(const std::string& prefix, bool withIO = false);

  const_iterator begin() const { return m_processes.begin(); }
  const_iterator end() const { return m_processes.end(); }
  bool empty() const { return m_processes.empty(); }
  const std::vector<ProcPidStats>& GetProcesses() const { return m_processes; }
  // The io file of each process of GetProcesses, at the same index, as read;
  // empty unless the load asked for them.
  const std::vector<FileReadResult>& GetIOFiles() const { return m_ioFiles; }

  // The command line of one process (id as decimal text) with blanks between
  // the arguments; empty for kernel threads, ended processes and unreadable
  // files.
  std::string GetFullCommand(const std::string& pid) const;
  // The same below a file-system prefix the caller has already read.
  std::string GetFullCommand(const std::string& pid, const std::string& prefix) const;

  // Parse halves, fed with the text of one process's files.
  //
  // The whole per-process rule: false without a message when any text is
  // empty (the process ended or could not be read), false with the error
  // line naming `path` when stat or statm has too few fields; otherwise
  // `record` is filled and true returned.
  static bool ParseProcess(const std::string& path, const std::string& status, const std::string& stat,
                           const std::string& statm, ProcPidStats& record);
  // /proc/<pid>/stat: startTime, utime, stime. False (record untouched) when
  // the command's parentheses are missing or fewer than 22 fields remain.
  static bool ParseStat(const std::string& text, ProcPidStats& record);
  // /proc/<pid>/statm: share. False (record untouched) below 3 fields.
  static bool ParseStatm(const std::string& text, ProcPidStats& record);
  // /proc/<pid>/status: the "Key:\tvalue" rows named in ProcPidStats.
  static void ParseStatus(const std::string& text, ProcPidStats& record);
  // /proc/<pid>/cmdline: NUL-separated arguments, one NUL after the last.
  static std::string ParseCmdline(std::string text);

 private:
  std::vector<ProcPidStats> m_processes;
  std::vector<FileReadResult> m_ioFiles;
};

}  // namespace System::Proc
