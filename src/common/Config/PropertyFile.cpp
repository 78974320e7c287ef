#include "common/Config/PropertyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <boost/utility/string_ref.hpp>

#include "common/Container/SplitString.h"

namespace Common::Config {

namespace {

std::string ErrorText(int error) {
  return std::strerror(error);
}

// Closes the descriptor and removes the temporary file unless it was renamed.
class TemporaryFile {
 public:
  TemporaryFile(int fd, std::string name) : m_fd(fd), m_name(std::move(name)) {}
  ~TemporaryFile() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
    if (!m_renamed) {
      ::unlink(m_name.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return m_fd; }
  const std::string& name() const { return m_name; }
  // The descriptor is closed either way; the result is close's error number or 0.
  int Close() {
    const int result = ::close(m_fd) == 0 ? 0 : errno;
    m_fd = -1;
    return result;
  }
  void Renamed() { m_renamed = true; }

 private:
  int m_fd;
  std::string m_name;
  bool m_renamed = false;
};

}  // namespace

std::optional<std::string> ReadPropertyFile(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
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
      if (error == EINTR) {
        continue;
      }
      ::close(fd);
      throw std::runtime_error("Unable to read settings from " + fileName + ". Error: " + ErrorText(error));
    }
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
  Common::Container::SplitString(boost::string_ref(text), lineSeparators, "=", rows);
  PropertyList properties;
  for (const auto& row : rows) {
    if (row.size() == 2) {
      properties.emplace_back(std::string(row[0]), std::string(row[1]));
    }
  }
  return properties;
}

void ReplaceFile(const std::string& fileName, const std::string& content, const std::string& errorPrefix,
                 mode_t finalMode) {
  // The temporary file lies in the same directory, so that the rename stays
  // within one file system and is atomic.
  const std::filesystem::path target(fileName);
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) {
    directory = ".";
  }
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string pattern = (directory / name).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error(errorPrefix + ErrorText(errno));
  }
  TemporaryFile temporary(fd, pattern);

  // mkostemp creates the file with 0600 less the umask; a umask must neither
  // widen nor narrow what the agent needs to read its own file back.
  if (::fchmod(temporary.fd(), 0600) != 0) {
    throw std::runtime_error(errorPrefix + ErrorText(errno));
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t count = ::write(temporary.fd(), content.data() + written, content.size() - written);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error(errorPrefix + ErrorText(errno));
    }
    written += static_cast<std::size_t>(count);
  }
  if (::fsync(temporary.fd()) != 0) {
    throw std::runtime_error(errorPrefix + ErrorText(errno));
  }
  if (finalMode != 0600 && ::fchmod(temporary.fd(), finalMode) != 0) {
    throw std::runtime_error(errorPrefix + ErrorText(errno));
  }
  if (const int error = temporary.Close(); error != 0) {
    throw std::runtime_error(errorPrefix + ErrorText(error));
  }
  if (::rename(temporary.name().c_str(), fileName.c_str()) != 0) {
    throw std::runtime_error(errorPrefix + ErrorText(errno));
  }
  temporary.Renamed();

  // Makes the rename itself survive a crash; the file is in place either way.
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd >= 0) {
    ::fsync(directoryFd);
    ::close(directoryFd);
  }
}

void WritePropertyFile(const std::string& fileName, const std::vector<std::string>& lines,
                       const std::string& errorPrefix) {
  std::string content;
  for (const auto& line : lines) {
    content += line;
    content += '\n';
  }
  ReplaceFile(fileName, content, errorPrefix);
}

}  // namespace Common::Config
