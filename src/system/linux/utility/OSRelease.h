#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "common/KeyValueFileReader.h"

namespace System::Utility {

// The distribution's /etc/os-release (under the file-system prefix). The
// constructor reads it and throws when it cannot be opened.
class OSRelease : public Common::KeyValueFileReader {
 public:
  OSRelease();
};

std::ostream& operator<<(std::ostream& out, const OSRelease& release);

// The operating system's display name: "PRETTY_NAME" of the os-release file,
// else the whole redhat-release file (final line feed included), both under
// the file-system prefix. A file that exists but cannot be used is logged at
// warning severity ("Unable to read the operating system name from ...") and
// the next one is tried; nothing when neither gives a name. Never throws.
std::optional<std::string> ReadOperatingSystemName();

}  // namespace System::Utility
