/*
 * Maps process ids to systemd service names by walking the cgroup tree under a root directory.
 * Collect clears the map and starts the walk. DirectoryIterator recurses, extending the service
 * name with "/" and each directory's name, and hands every cgroup.procs file it meets to
 * UpdatePidToServiceMap. getServiceForPid then looks ids up. Failures below the root are logged
 * and the walk goes on with the sibling directories.
 */
#include "system/linux/utility/SystemdServices.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include "common/Container/SplitString.h"
#include "common/logging/Log.h"

namespace System::Utility {

namespace fs = std::filesystem;
using Common::Logging::Log;

SystemdServices::SystemdServices(std::string root) : m_root(std::move(root)) {}

bool SystemdServices::Collect() {
  // Clearing first means that after a failed Collect every lookup returns empty, rather than an
  // entry from an earlier run.
  m_pidToServiceMap.clear();
  try {
    if (!fs::exists(m_root)) {
      Log::Get()(Common::Logging::debug) << "The systemd base directory " << m_root
                                         << " does not exist. Service names will not be collected.";
      return false;
    }
    // The root starts with an empty name, so ids in the root's own cgroup.procs map to "", which a
    // lookup cannot tell from an id that is not present.
    DirectoryIterator(m_root, "");
    if (Log::Get().GetSeverityLevel() <= Common::Logging::debug) {
      LogServiceMap();
    }
    return true;
  } catch (const fs::filesystem_error& e) {
    Log::Get()(Common::Logging::error) << "Systemd service name collection failure: " << e.what();
    return false;
  }
}

std::string SystemdServices::getServiceForPid(const std::string& pid) const {
  const auto found = m_pidToServiceMap.find(pid);
  return found == m_pidToServiceMap.end() ? std::string() : found->second;
}

void SystemdServices::DirectoryIterator(const std::string& directory, const std::string& serviceName) {
  try {
    // The entries are collected into a vector so they can be sorted, since directory_iterator
    // gives them in no specified order.
    std::vector<fs::directory_entry> entries(fs::directory_iterator{fs::path(directory)}, fs::directory_iterator{});
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& entry : entries) {
      const std::string name = entry.path().filename().string();
      if (name == "cgroup.procs") {
        UpdatePidToServiceMap(entry.path().string(), serviceName);
      } else if (entry.is_directory()) {
        DirectoryIterator(entry.path().string(), serviceName + "/" + name);
      }
    }
  } catch (const fs::filesystem_error& e) {
    // Permission denial is logged only at debug severity and other errors at warning severity. In
    // both cases the rest of this directory is skipped, while the caller's loop continues.
    if (e.code().value() == EACCES) {
      Log::Get()(Common::Logging::debug) << "Skipping directory due to permission denied: " << directory;
    } else {
      Log::Get()(Common::Logging::warning) << "Error accessing directory " << directory << ": " << e.what();
    }
  }
}

void SystemdServices::UpdatePidToServiceMap(const std::string& path, const std::string& serviceName) {
  std::string content;
  try {
    std::ifstream file(path);
    std::ostringstream text;
    // A file that cannot be opened yields empty content and adds no ids, without any log line.
    if (file) {
      text << file.rdbuf();
    }
    content = text.str();
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Error opening file: " << path << " Reason: " << e.what();
    return;
  }
  for (const auto piece : Common::Container::SplitString(content, "\n")) {
    std::string pid(piece.data(), piece.size());
    // Trimming strips blanks and carriage returns; empty lines, such as the one after the final
    // line feed, are skipped.
    boost::algorithm::trim(pid);
    if (!pid.empty()) {
      // emplace leaves an existing key untouched.
      m_pidToServiceMap.emplace(std::move(pid), serviceName);
    }
  }
}

void SystemdServices::LogServiceMap() const {
  for (const auto& [pid, service] : m_pidToServiceMap) {
    // Entries with an empty service, which come from the root's cgroup.procs, are not logged.
    if (!service.empty()) {
      Log::Get()(Common::Logging::debug) << "PID " << pid << " has service: " << service;
    }
  }
}

}  // namespace System::Utility
