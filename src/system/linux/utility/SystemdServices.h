#pragma once

#include <map>
#include <string>

namespace System::Utility {

// The systemd cgroup hierarchy read on every host, without the file-system
// prefix of the other host paths.
inline constexpr char SYSTEMD_CGROUP_ROOT[] = "/sys/fs/cgroup/systemd";

// Which systemd unit a process belongs to, from the process lists of every
// cgroup in the systemd (version 1) hierarchy: a process in
// <root>/system.slice/sshd.service has the service /system.slice/sshd.service.
// Built, collected and queried within one post-processing call.
class SystemdServices {
 public:
  explicit SystemdServices(std::string root = SYSTEMD_CGROUP_ROOT);

  // Rebuilds the map; false when service names are not available this time.
  bool Collect();
  // The service of a process id text, or empty.
  std::string getServiceForPid(const std::string& pid) const;
  // Walks a directory and its subdirectories, entries in name order, so
  // that the winner of a process id listed twice does not depend on the
  // file system's listing order.
  void DirectoryIterator(const std::string& directory, const std::string& serviceName);
  // Adds the ids of one "cgroup.procs" file; the first file listing an id wins.
  void UpdatePidToServiceMap(const std::string& path, const std::string& serviceName);
  void LogServiceMap() const;

  const std::map<std::string, std::string>& GetMap() const { return m_pidToServiceMap; }

 private:
  std::string m_root;
  std::map<std::string, std::string> m_pidToServiceMap;
};

}  // namespace System::Utility
