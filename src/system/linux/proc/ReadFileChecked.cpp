/*
 * Turns the status of one whole-file read into a return value, or into a std::system_error
 * carrying the read's errno.
 */
#include "system/linux/proc/ReadFileChecked.h"

#include <system_error>
#include <utility>

#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

bool ReadFileChecked(const std::string& path, std::string& content) {
  FileReadResult result = ReadWholeFile(path);
  // This move happens before the throw, so `content` is replaced whatever the outcome.
  content = std::move(result.content);
  if (result.status == FileReadStatus::READ_FAILED) {
    throw std::system_error(result.error, std::generic_category(), "read " + path);
  }
  return result.status == FileReadStatus::OK;
}

}  // namespace System::Proc
