#include "system/linux/docker/ContainerFactory.h"

#include <filesystem>
#include <system_error>

#include "common/logging/Log.h"
#include "common/utils/Utils.h"

namespace System::Docker {

namespace {

namespace fs = std::filesystem;
using Common::Logging::debug;
using Common::Logging::fine;
using Common::Logging::Log;

// Runtime names that lead a container directory's name once the separators
// are gone (docker-<id>.scope, crio-<id>.scope, cri-containerd-<id>.scope),
// and the systemd unit kinds that end it.
const std::vector<std::string> containerPrefixes = {"docker", "crio", "cricontainerd"};
const std::vector<std::string> suffixes = {"scope", "slice"};
const char* const REMOVED_CHARACTERS = "_-.";

const char* const K8S_ROOT_VARIABLE = "XKT_K8S_CONTAINER_CGROUP_ROOT";
const char* const RUNTIME_ROOT_VARIABLE = "XKT_CONTAINER_RUNTIME_CGROUP_ROOT";

// A status that cannot be read (the entry vanished) counts as "not a
// directory"; links are followed.
bool IsDirectory(const fs::directory_entry& entry) {
  std::error_code ignored;
  return entry.is_directory(ignored);
}

}  // namespace

std::string ContainerFactory::ContainerID(const std::string& directory) {
  std::string id = fs::path(directory).filename().string();
  Common::Utils::sanitizeString(id, containerPrefixes, suffixes, REMOVED_CHARACTERS);
  return id;
}

void ContainerFactory::addContainer(std::vector<Container>& containers, const std::string& directory, CGroupType type) {
  const std::string id = ContainerID(directory);
  for (auto& container : containers) {
    if (container.GetContainerID() == id) {
      container.AddLocation(type, directory);
      return;
    }
  }
  containers.emplace_back(id, std::make_pair(type, directory));
}

void ContainerFactory::processDirectory(std::vector<Container>& containers, CGroupType type,
                                        const std::string& directory) {
  const std::string name = fs::path(directory).filename().string();
  Log::Get()(fine) << "Container directory processing for: " << name;
  bool hasSubdirectory = false;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (IsDirectory(entry)) {
      hasSubdirectory = true;
      processDirectory(containers, type, entry.path().string());
    }
  }
  if (!hasSubdirectory) {
    Log::Get()(fine) << "Found container: " << name;
    addContainer(containers, directory, type);
  }
}

std::vector<Container> ContainerFactory::GetAllContainers() {
  std::string k8sRoot = "kubepods";
  System::Utility::getEnvVarString(K8S_ROOT_VARIABLE, k8sRoot);
  std::string runtimeRoot = "docker";
  System::Utility::getEnvVarString(RUNTIME_ROOT_VARIABLE, runtimeRoot);
  Log::Get()(debug) << "K8S cgroup root for container collection: " << k8sRoot;
  Log::Get()(debug) << "Container runtime cgroup root for container collection: " << runtimeRoot;

  std::vector<Container> containers;
  try {
    for (const auto& [type, mount] : CGroupLocations()) {
      std::error_code ec;
      if (!fs::is_directory(mount, ec)) {
        continue;
      }
      for (const auto& top : fs::directory_iterator(mount)) {
        if (!IsDirectory(top)) {
          continue;
        }
        const std::string name = top.path().filename().string();
        if (name.find(k8sRoot) == std::string::npos && name != runtimeRoot) {
          continue;
        }
        for (const auto& entry : fs::directory_iterator(top.path())) {
          if (IsDirectory(entry)) {
            processDirectory(containers, type, entry.path().string());
          }
        }
      }
    }
  } catch (const fs::filesystem_error& e) {
    Log::Get()(Common::Logging::error) << "Exception occurred determining cgroup paths for containers. Exception: "
                                       << e.what();
  }
  for (const auto& container : containers) {
    container.log(fine);
  }
  return containers;
}

std::map<std::string, std::string> ContainerFactory::GetPidToContainerIdMap() {
  static const char* const WHITE_SPACE = " \t\n\r\v\f";
  std::map<std::string, std::string> map;
  for (const auto& container : GetAllContainers()) {
    for (const std::string& task : container.GetContainerTasks()) {
      const auto first = task.find_first_not_of(WHITE_SPACE);
      if (first == std::string::npos) {
        continue;
      }
      const auto last = task.find_last_not_of(WHITE_SPACE);
      map.emplace(task.substr(first, last - first + 1), container.GetContainerID());
    }
  }
  return map;
}

}  // namespace System::Docker
