#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace TestSupport {

// The host's container and cluster tools replaced by the fake scripts of
// tests/fakebin for the lifetime of the object: PATH holds only a directory
// of links to the fakes named here, so a tool left out answers the shell's
// "not found". Each fake prints the fixture it is given and logs its
// arguments, one line per run. Needs DARNU_SOURCE_DIR and DARNU_FIXTURES_DIR.
class FakeTools {
 public:
  FakeTools(const TempDir& dir, const std::vector<std::string>& present) : m_dir(dir.path() / "fake-tools") {
    std::filesystem::create_directories(m_dir / "bin");
    for (const auto& tool : present) {
      std::filesystem::create_symlink(std::filesystem::path(DARNU_SOURCE_DIR) / "tests" / "fakebin" / tool,
                                      m_dir / "bin" / tool);
    }
    m_env.push_back(std::make_unique<ScopedEnv>("PATH", (m_dir / "bin").string()));
    for (const char* tool : {"kubectl", "docker", "podman", "crictl"}) {
      m_env.push_back(std::make_unique<ScopedEnv>(Variable(tool, "LOG"), LogPath(tool).string()));
      m_env.push_back(std::make_unique<ScopedEnv>(Variable(tool, "OUT"), std::nullopt));
      m_env.push_back(std::make_unique<ScopedEnv>(Variable(tool, "ERR"), std::nullopt));
    }
  }

  // The file the tool prints on standard output (a name under
  // tests/fixtures/tools/, or an absolute path).
  void Output(const std::string& tool, const std::string& fixture) {
    ::setenv(Variable(tool, "OUT").c_str(), Path(fixture).c_str(), 1);
  }
  // The file the tool prints on standard error before its output.
  void Error(const std::string& tool, const std::string& fixture) {
    ::setenv(Variable(tool, "ERR").c_str(), Path(fixture).c_str(), 1);
  }
  void NoOutput(const std::string& tool) {
    ::unsetenv(Variable(tool, "OUT").c_str());
    ::unsetenv(Variable(tool, "ERR").c_str());
  }

  // The argument lines of every run so far.
  std::vector<std::string> Calls(const std::string& tool) const {
    std::vector<std::string> calls;
    std::ifstream in(LogPath(tool));
    for (std::string line; std::getline(in, line);) {
      calls.push_back(line);
    }
    return calls;
  }
  std::size_t Runs(const std::string& tool) const { return Calls(tool).size(); }

 private:
  static std::string Variable(std::string tool, const std::string& what) {
    for (auto& c : tool) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return "FAKE_" + tool + "_" + what;
  }
  static std::string Path(const std::string& fixture) {
    if (!fixture.empty() && fixture.front() == '/') {
      return fixture;
    }
    return (std::filesystem::path(DARNU_FIXTURES_DIR) / "tools" / fixture).string();
  }
  std::filesystem::path LogPath(const std::string& tool) const { return m_dir / (tool + ".log"); }

  std::filesystem::path m_dir;
  std::vector<std::unique_ptr<ScopedEnv>> m_env;
};

}  // namespace TestSupport
