#include "system/linux/proc/ProcMountInfo.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include "system/linux/proc/ProcFile.h"

namespace System::Proc {

namespace {

// The fields of one line: the kernel separates them by exactly one blank,
// so an empty field (a source given as "") stays a field.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, blank - start));
    start = blank + 1;
  }
}

std::optional<std::uint64_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

ProcMountInfo::ProcMountInfo(const std::string& filename) {
  const FileReadResult file = ReadWholeFile(filename);
  m_read = file.status == FileReadStatus::OK;
  Parse(file.content);
}

ProcMountInfo ProcMountInfo::FromText(const std::string& text) {
  ProcMountInfo info;
  info.Parse(text);
  return info;
}

void ProcMountInfo::Parse(const std::string& text) {
  const std::string_view all(text);
  std::size_t lineStart = 0;
  while (lineStart < all.size()) {
    std::size_t lineEnd = all.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) {
      lineEnd = all.size();
    }
    const std::vector<std::string_view> fields = Fields(all.substr(lineStart, lineEnd - lineStart));
    lineStart = lineEnd + 1;
    // Six fixed fields, the optional ones, "-", then type and source.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
      ++separator;
    }
    if (separator + 2 >= fields.size()) {
      // No "-", or no type and source after it: a cut line.
      continue;
    }
    const std::optional<std::uint64_t> mountId = Number(fields[0]);
    const std::optional<std::uint64_t> parentId = Number(fields[1]);
    if (!mountId || !parentId || fields[4].empty()) {
      continue;
    }
    Entry entry;
    entry.mountId = *mountId;
    entry.parentId = *parentId;
    entry.deviceNumber = std::string(fields[2]);
    entry.mountPoint = std::string(fields[4]);
    entry.type = std::string(fields[separator + 1]);
    entry.source = std::string(fields[separator + 2]);
    m_entries.push_back(std::move(entry));
  }
}

}  // namespace System::Proc
