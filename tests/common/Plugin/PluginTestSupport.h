#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/Config/Utilities.h"
#include "support/TempDir.h"

namespace PluginTest {

namespace fs = std::filesystem;

// The schema files of the source tree, as the installation places them.
inline fs::path SourceSchemaDirectory() {
  return fs::path(DARNU_SOURCE_DIR) / "config" / "plugin" / "schema";
}

// A configuration directory below the test's temporary directory holding the
// installed plug-in files (the three schemas and an empty identifier cache),
// made the agent's configuration directory.
class ConfigDirectory {
 public:
  explicit ConfigDirectory(const TestSupport::TempDir& temp) : m_root(temp.path() / "config") {
    fs::create_directories(m_root / "plugin" / "schema");
    fs::copy(SourceSchemaDirectory(), m_root / "plugin" / "schema", fs::copy_options::recursive);
    fs::copy_file(fs::path(DARNU_SOURCE_DIR) / "config" / "plugin" / "identifiers.json",
                  m_root / "plugin" / "identifiers.json");
    Common::Config::SetRootConfigurationDirectory(m_root.string());
  }
  ~ConfigDirectory() { Common::Config::SetRootConfigurationDirectory(""); }
  ConfigDirectory(const ConfigDirectory&) = delete;
  ConfigDirectory& operator=(const ConfigDirectory&) = delete;

  const fs::path& root() const { return m_root; }
  std::string UserMessageSchema() const { return (m_root / "plugin/schema/userMessageSchema.json").string(); }
  std::string DefinitionSchema() const { return (m_root / "plugin/schema/definitionSchema.json").string(); }
  std::string IdentifierSchema() const { return (m_root / "plugin/schema/identifierSchema.json").string(); }
  std::string IdentifierCache() const { return (m_root / "plugin/identifiers.json").string(); }

 private:
  fs::path m_root;
};

// Writes a file with the given mode (umask aside) and returns its path.
inline std::string WriteFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr) {
      return path.string();
    }
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
  }
  ::chmod(path.c_str(), mode);
  return path.string();
}

// A plug-in: an executable shell script with the given body.
inline std::string WriteScript(const fs::path& path, const std::string& body) {
  return WriteFile(path, "#!/bin/sh\n" + body, 0755);
}

}  // namespace PluginTest
