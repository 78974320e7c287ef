#pragma once

#include <string>

namespace System::Proc {

// The whole content of a /proc file, or an empty string when the file cannot
// be opened or any read fails (a process that ended, a file the agent may not
// read); never throws for a file-system failure and logs nothing. /proc files
// report a size of 0, so this reads until end of file.
std::string ReadProcFile(const std::string& path);

}  // namespace System::Proc
