#include "system/linux/docker/ContainerFactory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "common/logging/Log.h"
#include "common/utils/Utils.h"
#include "system/linux/utility/CGroupDirectories.h"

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

using System::Utility::IsDirectoryPath;
using System::Utility::LastComponent;
using System::Utility::Subdirectories;

}  // namespace

std::string ContainerFactory::ContainerID(const std::string& directory) {
  std::string id = LastComponent(directory);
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

namespace {

// One walk over the trees: the list being built with an index by id, so that
// a node of a thousand containers under four controllers does not search the
// list once per leaf. Same result as processDirectory and addContainer.
class Walk {
 public:
  explicit Walk(std::vector<Container>& containers) : m_containers(containers) {
    for (std::size_t i = 0; i < m_containers.size(); ++i) {
      m_index.emplace(m_containers[i].GetContainerID(), i);
    }
  }

  void Process(CGroupType type, const std::string& directory) {
    const std::string name = LastComponent(directory);
    Log::Get()(fine) << "Container directory processing for: " << name;
    // Listed before descending, so only one directory is open at a time.
    const std::vector<std::string> children = Subdirectories(directory);
    for (const auto& child : children) {
      Process(type, child);
    }
    if (children.empty()) {
      Log::Get()(fine) << "Found container: " << name;
      Add(directory, type);
    }
  }

 private:
  void Add(const std::string& directory, CGroupType type) {
    std::string id = ContainerFactory::ContainerID(directory);
    const auto found = m_index.find(id);
    if (found != m_index.end()) {
      m_containers[found->second].AddLocation(type, directory);
      return;
    }
    m_containers.emplace_back(id, std::make_pair(type, directory));
    m_index.emplace(std::move(id), m_containers.size() - 1);
  }

  std::vector<Container>& m_containers;
  std::unordered_map<std::string, std::size_t> m_index;
};

}  // namespace

void ContainerFactory::processDirectory(std::vector<Container>& containers, CGroupType type,
                                        const std::string& directory) {
  Walk(containers).Process(type, directory);
}

std::vector<Container> ContainerFactory::GetAllContainers() {
  std::string k8sRoot = "kubepods";
  System::Utility::getEnvVarString(K8S_ROOT_VARIABLE, k8sRoot);
  std::string runtimeRoot = "docker";
  System::Utility::getEnvVarString(RUNTIME_ROOT_VARIABLE, runtimeRoot);
  Log::Get()(debug) << "K8S cgroup root for container collection: " << k8sRoot;
  Log::Get()(debug) << "Container runtime cgroup root for container collection: " << runtimeRoot;

  std::vector<Container> containers;
  Walk walk(containers);
  try {
    for (const auto& [type, mount] : CGroupLocations()) {
      if (!IsDirectoryPath(mount)) {
        continue;
      }
      for (const auto& top : Subdirectories(mount)) {
        const std::string name = LastComponent(top);
        if (name.find(k8sRoot) == std::string::npos && name != runtimeRoot) {
          continue;
        }
        for (const auto& entry : Subdirectories(top)) {
          walk.Process(type, entry);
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
  const std::vector<Container> containers = GetAllContainers();
  std::vector<std::vector<std::string>> lists;
  lists.reserve(containers.size());
  std::size_t lines = 0;
  for (const auto& container : containers) {
    lists.push_back(container.GetContainerTasks());
    lines += lists.back().size();
  }
  // Every trimmed task id with the position of its container, sorted by id
  // and then position: the first entry of an id is the container found
  // first, and the map is filled in key order at its end instead of being
  // searched once per task (a node runs tens of thousands of tasks). The
  // views point into `lists`, which stays put until the map is built.
  struct Task {
    std::uint64_t key;  // the id's bytes, big-endian, when it has at most eight and no zero byte
    std::size_t container;
    std::string_view text;
  };
  std::vector<Task> tasks;
  tasks.reserve(lines);
  bool packed = true;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (const std::string& task : lists[i]) {
      const auto first = task.find_first_not_of(WHITE_SPACE);
      if (first == std::string::npos) {
        continue;
      }
      const auto last = task.find_last_not_of(WHITE_SPACE);
      const std::string_view text = std::string_view(task).substr(first, last - first + 1);
      std::uint64_t key = 0;
      if (text.size() <= sizeof(key) && text.find('\0') == std::string_view::npos) {
        for (std::size_t b = 0; b < text.size(); ++b) {
          key |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[b])) << (56 - 8 * b);
        }
      } else {
        packed = false;
      }
      tasks.push_back({key, i, text});
    }
  }
  // Zero-padded big-endian bytes order like the texts themselves (task ids
  // are short), so the common case sorts integers instead of texts.
  if (packed) {
    std::sort(tasks.begin(), tasks.end(),
              [](const Task& a, const Task& b) { return a.key != b.key ? a.key < b.key : a.container < b.container; });
  } else {
    std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
      const int order = a.text.compare(b.text);
      return order != 0 ? order < 0 : a.container < b.container;
    });
  }
  std::map<std::string, std::string> map;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0 && tasks[i].text == tasks[i - 1].text) {
      continue;
    }
    map.emplace_hint(map.end(), tasks[i].text, containers[tasks[i].container].GetContainerID());
  }
  return map;
}

}  // namespace System::Docker
