#include "system/linux/docker/ContainerFactory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <utility>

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
using System::Utility::OpenDirectory;
using System::Utility::Vanished;

// Opens `path` (below `parent`, when given) into `open` and lists its
// subdirectories. False when the directory was removed since its parent was
// listed: neither a container nor a reason to give up on the others. Other
// errors are thrown.
bool OpenAndList(std::optional<OpenDirectory>& open, const std::string& path, const OpenDirectory* parent,
                 std::vector<std::string>& children) {
  try {
    open.emplace(path, parent);
    children = open->Subdirectories();
    return true;
  } catch (const fs::filesystem_error& e) {
    if (!Vanished(e)) {
      throw;
    }
    open.reset();
    return false;
  }
}

// What a task line is trimmed of: space, tab, line feed, vertical tab, form
// feed, carriage return.
inline bool IsWhiteSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Directories a walk keeps open above the one it lists (cgroup trees are a
// handful of levels deep).
constexpr std::size_t MAX_OPEN_DEPTH = 16;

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

  // `parent`, when given, is the open directory above `directory`.
  void Process(CGroupType type, const std::string& directory, const OpenDirectory* parent = nullptr,
               std::size_t depth = 0) {
    // Checked first so that a walk with fine logging off does not copy
    // every directory name for a line nobody writes.
    const bool logFine = fine >= Log::Get().GetSeverityLevel();
    if (logFine) {
      Log::Get()(fine) << "Container directory processing for: " << LastComponent(directory);
    }
    std::vector<std::string> children;
    {
      // Held open while the directories below are walked, down to a depth
      // that bounds the descriptors one walk holds; deeper ones are opened
      // by their whole path.
      std::optional<OpenDirectory> open;
      if (!OpenAndList(open, directory, parent, children)) {
        return;
      }
      const OpenDirectory* above = depth < MAX_OPEN_DEPTH ? &*open : nullptr;
      for (const auto& child : children) {
        Process(type, child, above, depth + 1);
      }
    }
    if (children.empty()) {
      if (logFine) {
        Log::Get()(fine) << "Found container: " << LastComponent(directory);
      }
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
      const OpenDirectory mountDirectory(mount);
      for (const auto& top : mountDirectory.Subdirectories()) {
        const std::string name = LastComponent(top);
        if (name.find(k8sRoot) == std::string::npos && name != runtimeRoot) {
          continue;
        }
        std::optional<OpenDirectory> topDirectory;
        std::vector<std::string> entries;
        if (!OpenAndList(topDirectory, top, &mountDirectory, entries)) {
          continue;
        }
        for (const auto& entry : entries) {
          walk.Process(type, entry, &*topDirectory, 1);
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
  const std::vector<Container> containers = GetAllContainers();
  // Every trimmed task id with the position of its container, sorted by id
  // and then position: the first entry of an id is the container found
  // first, and the map is filled in key order at its end instead of being
  // searched once per task (a node runs tens of thousands of tasks). The
  // ids stay where they were read, in one text holding every tasks file.
  struct Task {
    std::uint64_t key;  // the id's bytes, big-endian, when it has at most eight and no zero byte
    std::size_t start;
    std::uint32_t size;
    std::uint32_t container;
  };
  // Every tasks file first, so that the list of ids is sized once instead
  // of growing through a few megabytes of copies.
  struct File {
    std::size_t begin;
    std::size_t end;
    std::uint32_t container;
  };
  std::string text;
  std::vector<File> files;
  files.reserve(containers.size());
  for (std::size_t i = 0; i < containers.size(); ++i) {
    const std::size_t begin = text.size();
    if (containers[i].AppendTasksText(text)) {
      files.push_back({begin, text.size(), static_cast<std::uint32_t>(i)});
    }
  }
  std::vector<Task> tasks;
  tasks.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + files.size());
  bool packed = true;
  for (const File& file : files) {
    // The pieces between line feeds of this file, as GetContainerTasks
    // splits them, each trimmed of white space; blank ones are skipped.
    std::size_t lineStart = file.begin;
    for (;;) {
      const auto found = text.find('\n', lineStart);
      const std::size_t lineEnd = found == std::string::npos || found > file.end ? file.end : found;
      std::size_t first = lineStart;
      std::size_t last = lineEnd;
      while (first < last && IsWhiteSpace(text[first])) {
        ++first;
      }
      while (last > first && IsWhiteSpace(text[last - 1])) {
        --last;
      }
      if (first < last) {
        const std::string_view id(text.data() + first, last - first);
        std::uint64_t key = 0;
        if (id.size() <= sizeof(key) && id.find('\0') == std::string_view::npos) {
          for (std::size_t b = 0; b < id.size(); ++b) {
            key |= static_cast<std::uint64_t>(static_cast<unsigned char>(id[b])) << (56 - 8 * b);
          }
        } else {
          packed = false;
        }
        tasks.push_back({key, first, static_cast<std::uint32_t>(id.size()), file.container});
      }
      if (lineEnd == file.end) {
        break;
      }
      lineStart = lineEnd + 1;
    }
  }
  const auto idOf = [&text](const Task& task) { return std::string_view(text).substr(task.start, task.size); };
  // Zero-padded big-endian bytes order like the texts themselves (task ids
  // are short), so the common case sorts integers instead of texts.
  if (packed) {
    std::sort(tasks.begin(), tasks.end(),
              [](const Task& a, const Task& b) { return a.key != b.key ? a.key < b.key : a.container < b.container; });
  } else {
    std::sort(tasks.begin(), tasks.end(), [&idOf](const Task& a, const Task& b) {
      const int order = idOf(a).compare(idOf(b));
      return order != 0 ? order < 0 : a.container < b.container;
    });
  }
  std::map<std::string, std::string> map;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string_view id = idOf(tasks[i]);
    if (i > 0 && id == idOf(tasks[i - 1])) {
      continue;
    }
    map.emplace_hint(map.end(), std::piecewise_construct, std::forward_as_tuple(id.data(), id.size()),
                     std::forward_as_tuple(containers[tasks[i].container].GetContainerID()));
  }
  return map;
}

}  // namespace System::Docker
