#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Common::Config {

using PropertyList = std::vector<std::pair<std::string, std::string>>;

// The whole text of a property file, or nothing when the file does not exist.
// A file that exists but cannot be read (no permission, a directory in its
// place, a read error) throws "Unable to read settings from <file>. Error:
// <reason>": such a file must never be taken for a missing one and replaced,
// or the host would get a new GUID.
std::optional<std::string> ReadPropertyFile(const std::string& fileName);

// Property file format: lines of a key, "=" and a value. A line is cut at every
// "=" and empty pieces are dropped; only lines of exactly two pieces count (so
// a value cannot hold "="), taken unchanged and in file order. There is no
// comment syntax. Every character of lineSeparators ends a line.
PropertyList ParseProperties(const std::string& text, const std::string& lineSeparators);

// Replaces a file as one step: the content goes into a new file beside it that
// has mode 0600 before its first byte is written (whatever the umask), is
// flushed to disk, is given finalMode and is then renamed over the file. A
// reader sees the old file or the new one, never a part; a failure leaves the
// old file as it was. Throws errorPrefix followed by the system's error text.
void ReplaceFile(const std::string& fileName, const std::string& content, const std::string& errorPrefix,
                 mode_t finalMode = 0600);

// Writes the lines, each followed by a line feed, as a property file of mode
// 0600 (see ReplaceFile). Every property file the agent writes goes through here.
void WritePropertyFile(const std::string& fileName, const std::vector<std::string>& lines,
                       const std::string& errorPrefix);

}  // namespace Common::Config
