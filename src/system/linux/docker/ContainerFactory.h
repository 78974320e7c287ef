#pragma once

#include <map>
#include <string>
#include <vector>

#include "system/linux/docker/Container.h"

namespace System::Docker {

// Finds the containers of the host in the cgroup v1 trees of the four
// controllers. Keeps nothing between calls: every call walks the trees again.
class ContainerFactory {
 public:
  ContainerFactory() = delete;

  // Every container found now, in discovery order. A directory removed
  // while the walk runs is skipped; any other file-system error ends the
  // walk (logged) and keeps what was found before it.
  static std::vector<Container> GetAllContainers();
  // Task id (process and thread ids alike) -> container id, over every
  // container's tasks file; the first container listing a task keeps it.
  static std::map<std::string, std::string> GetPidToContainerIdMap();

  static void processDirectory(std::vector<Container>& containers, CGroupType type, const std::string& directory);
  static void addContainer(std::vector<Container>& containers, const std::string& directory, CGroupType type);

  // The id of a container directory: its last component without "_", "-",
  // "." and one leading runtime name and one trailing "scope"/"slice".
  static std::string ContainerID(const std::string& directory);
};

}  // namespace System::Docker
