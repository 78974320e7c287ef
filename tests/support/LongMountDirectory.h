#pragma once

// A mount directory whose mount table line is far longer than any fixed line
// buffer: 4,000 bytes, mostly blanks, which the kernel's mount table writes
// as "\040", about 15 KB of text.

#include <string>

namespace TestSupport {

inline std::string LongMountDirectory() {
  std::string directory;
  while (directory.size() + 65 <= 4000) {
    directory += "/dir" + std::string(60, ' ') + "x";
  }
  return directory + std::string(4000 - directory.size(), 'x');
}

// A directory without tabs, line feeds or backslashes as the mount table
// writes it.
inline std::string MountTableEscaped(const std::string& directory) {
  std::string escaped;
  for (const char c : directory) {
    escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  }
  return escaped;
}

}  // namespace TestSupport
