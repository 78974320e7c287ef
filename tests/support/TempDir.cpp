/*
 * Gives each test a fresh directory named after the running test. mkdtemp makes it with a unique
 * suffix. Write and CopyTree fill it, creating parent directories, and the destructor removes the
 * whole tree. ReadFile reads a file back byte for byte.
 */
#include "support/TempDir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <stdlib.h>

namespace TestSupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string name = "darnu-test";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name += std::string("-") + info->name();
  }
  // Replaces any '/' or blank in the test name with '_', so the template stays one path component.
  for (auto& c : name) {
    if (c == '/' || c == ' ') {
      c = '_';
    }
  }
  std::string templ = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
  // mkdtemp replaces the trailing "XXXXXX" in place, so templ then holds the name it made.
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + templ);
  }
  m_path = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  fs::remove_all(m_path, ec);
}

fs::path TempDir::Write(const std::string& relative, const std::string& content) const {
  fs::path file = m_path / relative;
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return file;
}

fs::path TempDir::CopyTree(const fs::path& from, const std::string& relative) const {
  fs::path to = m_path / relative;
  fs::create_directories(to);
  // copy_symlinks copies links as links, not the files they point at.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return to;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace TestSupport
