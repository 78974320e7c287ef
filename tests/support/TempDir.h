#pragma once

#include <filesystem>
#include <string>

namespace TestSupport {

// A fresh directory under the system temporary directory, named after the
// running test, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::string str() const { return m_path.string(); }
  // Writes a file below the directory (parents created) and returns its path.
  std::filesystem::path Write(const std::string& relative, const std::string& content) const;
  // Copies a tree (for example a fixture) below the directory and returns the copy's path.
  std::filesystem::path CopyTree(const std::filesystem::path& from, const std::string& relative) const;

 private:
  std::filesystem::path m_path;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace TestSupport
