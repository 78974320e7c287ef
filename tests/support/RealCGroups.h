#pragma once

// The kernel's own cgroup v1 hierarchies, for tests that make cgroups below
// the test's own cgroup of each controller and reach them through a prefix
// tree. Making cgroups needs root and cgroup v1 controller mounts.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/WaitFor.h"
#include "system/linux/utility/Utils.h"

namespace TestSupport {

// The controller word of each type as /proc/self/cgroup names it.
inline const std::map<System::Utility::CGroupType, std::string> CGROUP_CONTROLLER_WORD = {
    {System::Utility::CGroupType::CPU, "cpuacct"},
    {System::Utility::CGroupType::Memory, "memory"},
    {System::Utility::CGroupType::IO, "blkio"},
    {System::Utility::CGroupType::Pids, "pids"}};

// The mount rows of the host's process 1, untouched by any prefix.
inline std::string HostMounts() {
  std::ifstream in("/proc/1/mounts");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Why the test cannot make cgroups of its own here, or "" when it can.
inline std::string WhyNoRealCGroups(const std::string& hostMounts) {
  if (::geteuid() != 0) {
    return "needs root to make cgroups";
  }
  if (System::Utility::ParseCGroupLocations(hostMounts, "").empty()) {
    return "this machine has no cgroup v1 controller mounts";
  }
  return "";
}

// The controllers each line of /proc/self/cgroup names, with this process's
// path in that hierarchy.
inline std::map<std::string, std::string> OwnCgroups() {
  std::map<std::string, std::string> own;
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    std::stringstream controllers(line.substr(first + 1, second - first - 1));
    for (std::string word; std::getline(controllers, word, ',');) {
      own[word] = line.substr(second + 1);
    }
  }
  return own;
}

// Cgroups made by the test, removed children first when the object goes.
class MadeCgroups {
 public:
  ~MadeCgroups() {
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
      // A cgroup is removable once its tasks are gone; killed children may
      // take a moment to leave.
      WaitFor([&] { return ::rmdir(it->c_str()) == 0 || errno == ENOENT; }, std::chrono::milliseconds(5000));
    }
  }
  bool Make(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0755) != 0) {
      return false;
    }
    m_made.push_back(path);
    return true;
  }

 private:
  std::vector<std::filesystem::path> m_made;
};

}  // namespace TestSupport
