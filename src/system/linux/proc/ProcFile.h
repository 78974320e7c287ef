#pragma once

#include <cstdint>
#include <string>

namespace System::Proc {

// How a whole-file read of a /proc or /sys file ended. Readers tell apart a
// file that cannot be opened (absent, not permitted) from one that opens but
// fails on read (a directory in the file's place, a permission check the
// kernel makes at read time), and report the two in their own words.
enum class FileReadStatus : std::uint8_t { OK = 0, CANNOT_OPEN = 1, READ_FAILED = 2 };

struct FileReadResult {
  FileReadStatus status = FileReadStatus::CANNOT_OPEN;
  // errno of the failed open or read, 0 on success.
  int error = 0;
  // The whole content when OK, else empty: a partial content would be
  // mistaken for a short file.
  std::string content;
};

// Reads the whole file. Such files report a size of 0, so this reads until
// end of file, resuming after EINTR. Never throws for a file-system failure.
FileReadResult ReadWholeFile(const std::string& path);
// The same for a file named relative to an open directory: a reader of many
// files of one /proc/<pid> directory walks the path to it once.
FileReadResult ReadWholeFileAt(int directory, const char* name);

// The whole content of a /proc file, or an empty string when the file cannot
// be opened or any read fails (a process that ended, a file the agent may not
// read); never throws for a file-system failure and logs nothing.
std::string ReadProcFile(const std::string& path);

// The whole content; throws std::runtime_error "Unable to open file <path>
// for reading." when the file cannot be opened or read.
std::string ReadFileOrThrow(const std::string& path);

}  // namespace System::Proc
