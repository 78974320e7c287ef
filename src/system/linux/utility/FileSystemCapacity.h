#pragma once

#include <functional>
#include <string>

#include <sys/statvfs.h>

namespace System::Utility {

// The capacity query of the mount-based groups: statvfs on a path. Returns 0
// and fills the record, or returns the errno of the failure (the record is
// then undefined).
int QueryFileSystemCapacity(const std::string& path, struct statvfs& record);

// Replaces the query (tests answer from a table); an empty function restores
// the system call. Set it before the groups that query run.
using FileSystemCapacityFunction = std::function<int(const std::string& path, struct statvfs& record)>;
void SetFileSystemCapacityFunction(FileSystemCapacityFunction function);

}  // namespace System::Utility
