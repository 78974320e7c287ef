/*
 * Reads, parses and replaces property files. ReadPropertyFile pulls the raw bytes with plain POSIX
 * calls and tells a missing file apart from an unreadable one. ParseProperties hands the text to
 * the row splitter and keeps two-token rows as key and value pairs. WritePropertyFile joins lines
 * into one text, and ReplaceFile passes that text to the whole-file writer and puts the caller's
 * prefix on its errors.
 */
#include "common/Config/PropertyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/utility/string_ref.hpp>

#include "common/Container/SplitString.h"
#include "common/utils/WholeFile.h"

namespace Common::Config {

namespace {

// The text is copied into a std::string at once, because strerror may reuse its buffer on a later
// call.
std::string ErrorText(int error) {
  return std::strerror(error);
}

}  // namespace

std::optional<std::string> ReadPropertyFile(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved first, because building the message below can change it. Only ENOENT counts
    // as an absent file; every other open failure throws.
    const int error = errno;
    if (error == ENOENT) {
      return std::nullopt;
    }
    throw std::runtime_error("Unable to read settings from " + fileName + ". Error: " + ErrorText(error));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count < 0) {
      const int error = errno;
      // A read cut short by a signal is retried instead of being reported as a failure.
      if (error == EINTR) {
        continue;
      }
      ::close(fd);
      throw std::runtime_error("Unable to read settings from " + fileName + ". Error: " + ErrorText(error));
    }
    // Zero bytes means end of file. Chunks of up to 4096 bytes are appended, so a 10000-byte file
    // needs at least three reads plus this last one.
    if (count == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return text;
}

PropertyList ParseProperties(const std::string& text, const std::string& lineSeparators) {
  std::vector<std::vector<boost::string_ref>> rows;
  // Rows end at any character of lineSeparators and tokens at "=". For example, "a=1\nb==2\nc=1=2"
  // gives the rows [a,1], [b,2] and [c,1,2].
  Common::Container::SplitString(boost::string_ref(text), lineSeparators, "=", rows);
  PropertyList properties;
  for (const auto& row : rows) {
    // Rows of one token (a key alone, or "=v") and rows of three or more tokens are skipped
    // silently. Kept pieces are copied into owned strings, so the result does not depend on text.
    if (row.size() == 2) {
      properties.emplace_back(std::string(row[0]), std::string(row[1]));
    }
  }
  return properties;
}

void ReplaceFile(const std::string& fileName, const std::string& content, const std::string& errorPrefix,
                 mode_t finalMode) {
  Utils::WholeFileTarget target;
  target.name = fileName;
  target.mode = finalMode;
  try {
    Utils::WriteWholeFile(target, content);
  } catch (const Utils::DirectoryFlushError&) {
    // The new file is in place and whole; only its surviving a crash is in
    // doubt, which the caller can do nothing about.
  } catch (const std::runtime_error& e) {
    // Any other runtime_error is thrown again with the caller's prefix in front of the writer's
    // message. Exceptions of other types pass through unchanged.
    throw std::runtime_error(errorPrefix + e.what());
  }
}

void WritePropertyFile(const std::string& fileName, const std::vector<std::string>& lines,
                       const std::string& errorPrefix) {
  std::string content;
  for (const auto& line : lines) {
    content += line;
    // Every line gets a line feed, the last one included, so {"a=1"} becomes "a=1\n". ReplaceFile
    // then runs with its default mode.
    content += '\n';
  }
  ReplaceFile(fileName, content, errorPrefix);
}

}  // namespace Common::Config
