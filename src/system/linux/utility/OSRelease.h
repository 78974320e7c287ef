#pragma once

#include <ostream>

#include "common/KeyValueFileReader.h"

namespace System::Utility {

// The distribution's /etc/os-release (under the file-system prefix). The
// constructor reads it and throws when it cannot be opened.
class OSRelease : public Common::KeyValueFileReader {
 public:
  OSRelease();
};

std::ostream& operator<<(std::ostream& out, const OSRelease& release);

}  // namespace System::Utility
