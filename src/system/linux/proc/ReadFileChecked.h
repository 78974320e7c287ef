#pragma once

#include <string>

namespace System::Proc {

// Reads a whole /proc or /sys file into `content` (replaced), for the
// counter readers that report the outcomes of ReadWholeFile differently:
// returns false, with `content` empty, when the file cannot be opened; throws
// std::system_error when it opened but a read failed (a directory in the
// file's place, EISDIR); returns true otherwise, an empty file included.
bool ReadFileChecked(const std::string& path, std::string& content);

}  // namespace System::Proc
