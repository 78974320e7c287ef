#pragma once

#include <string>

namespace System::Proc {

// Reads a whole /proc or /sys file into `content` (replaced), telling apart
// the three outcomes that the counter readers report differently: returns
// false, with `content` empty, when the file cannot be opened; throws
// std::system_error when it opened but a read failed (a directory in the
// file's place, EISDIR); returns true otherwise, an empty file included.
// Such files report a size of 0, so this reads until end of file.
bool ReadFileChecked(const std::string& path, std::string& content);

}  // namespace System::Proc
