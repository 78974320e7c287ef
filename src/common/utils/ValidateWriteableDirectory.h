#pragma once

#include <string>

namespace Common::Utils {

// Checks that the directory exists, is a directory and accepts a new file.
// Throws std::runtime_error with a sentence naming the directory otherwise
// (std::filesystem::filesystem_error when the file system itself fails).
// Never creates the directory. The write probe is a new, uniquely named file
// that is opened without following symbolic links and removed again, so no
// existing entry in the directory is touched.
void ValidateWriteableDirectory(const std::string& directory);
// The same probe in a directory already opened (`directoryFd`), named
// `directory` in the failure's sentence: whatever is at its path meanwhile is
// not touched.
void ValidateWriteableDirectory(int directoryFd, const std::string& directory);

}  // namespace Common::Utils
