#include "system/linux/utility/FileSystemCapacity.h"

#include <cerrno>
#include <utility>

namespace System::Utility {

namespace {

int SystemStatVfs(const std::string& path, struct statvfs& record) {
  if (::statvfs(path.c_str(), &record) == 0) {
    return 0;
  }
  // A failure must never read as success.
  return errno != 0 ? errno : EIO;
}

FileSystemCapacityFunction& Query() {
  static FileSystemCapacityFunction query = &SystemStatVfs;
  return query;
}

}  // namespace

int QueryFileSystemCapacity(const std::string& path, struct statvfs& record) {
  return Query()(path, record);
}

void SetFileSystemCapacityFunction(FileSystemCapacityFunction function) {
  Query() = function ? std::move(function) : FileSystemCapacityFunction(&SystemStatVfs);
}

}  // namespace System::Utility
