#include "system/linux/utility/OSRelease.h"

#include "system/linux/FileSystemPrefix.h"

namespace System::Utility {

OSRelease::OSRelease() : Common::KeyValueFileReader(System::getFSPrefix() + "/etc/os-release", "=") { ReadFile(); }

std::ostream& operator<<(std::ostream& out, const OSRelease& release) { return out << release.ToString(); }

}  // namespace System::Utility
