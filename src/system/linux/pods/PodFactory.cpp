#include "system/linux/pods/PodFactory.h"

#include <filesystem>
#include <unordered_map>
#include <utility>

#include "common/logging/Log.h"
#include "system/linux/utility/CGroupDirectories.h"

namespace System::Pod {

namespace {

using Common::Logging::debug;
using Common::Logging::fine;
using Common::Logging::Log;
using System::Utility::LastComponent;
using System::Utility::Subdirectories;

const char* const POD_ROOT_VARIABLE = "XKT_K8S_POD_CGROUP_ROOT";
const char* const POD_KEYWORD_VARIABLE = "XKT_K8S_CGROUP_POD_KEYWORD";

// One walk over the trees: the list being built with an index by pod
// directory name, so that a node of hundreds of pods under four controllers
// does not search the list once per pod found. Same result as
// processDirectory and addPod.
class Walk {
 public:
  explicit Walk(std::vector<Pod>& pods) : m_pods(pods) {
    for (std::size_t i = 0; i < m_pods.size(); ++i) {
      m_index.emplace(m_pods[i].GetCGroupPodID(), i);
    }
  }

  std::uint64_t Process(CGroupType type, const std::string& keyword, const std::string& directory,
                        std::uint64_t depth) {
    const std::string name = LastComponent(directory);
    Log::Get()(fine) << "Pod directory processing for: " << name;
    // Listed once: the same list is the pod's container directories when the
    // directory turns out to be a pod.
    std::vector<std::string> children;
    try {
      children = Subdirectories(directory);
    } catch (const std::filesystem::filesystem_error& e) {
      // Removed since its parent was listed: no pod, and the walk goes on.
      if (!System::Utility::Vanished(e)) {
        throw;
      }
      return 0;
    }
    std::uint64_t count = 0;
    for (const auto& child : children) {
      count += Process(type, keyword, child, depth + 1);
    }
    if (depth > 0 && count == 0 && name.find(keyword) != std::string::npos) {
      Log::Get()(fine) << "Found pod: " << name << " with depth " << depth;
      Add(directory, type, std::move(children));
      return 1;
    }
    Log::Get()(fine) << "Directory '" << name << "' has " << count << " child pods at depth " << depth;
    return count;
  }

  // Pods are matched by their directory name, not by their pod id.
  void Add(const std::string& directory, CGroupType type, std::vector<std::string> containers) {
    std::string podID = LastComponent(directory);
    const auto found = m_index.find(podID);
    if (found != m_index.end()) {
      m_pods[found->second].AddLocation(type, containers);
      return;
    }
    m_pods.emplace_back(podID, std::make_pair(type, std::move(containers)));
    m_index.emplace(std::move(podID), m_pods.size() - 1);
  }

 private:
  std::vector<Pod>& m_pods;
  std::unordered_map<std::string, std::size_t> m_index;
};

}  // namespace

void PodFactory::addPod(std::vector<Pod>& pods, const std::string& directory, CGroupType type) {
  Walk(pods).Add(directory, type, Subdirectories(directory));
}

std::uint64_t PodFactory::processDirectory(std::vector<Pod>& pods, const CGroupType& type, const std::string& keyword,
                                           const std::string& directory, std::uint64_t depth) {
  return Walk(pods).Process(type, keyword, directory, depth);
}

std::vector<Pod> PodFactory::GetAllPods() {
  std::string root = "kubepods";
  System::Utility::getEnvVarString(POD_ROOT_VARIABLE, root);
  std::string keyword = "pod";
  System::Utility::getEnvVarString(POD_KEYWORD_VARIABLE, keyword);
  Log::Get()(debug) << "K8S cgroup root for pod collection: " << root;
  Log::Get()(debug) << "Pod directory identification keyword for pod collection: " << keyword;

  std::vector<Pod> pods;
  Walk walk(pods);
  try {
    for (const auto& [type, mount] : CGroupLocations()) {
      if (!System::Utility::IsDirectoryPath(mount)) {
        continue;
      }
      for (const auto& top : Subdirectories(mount)) {
        if (LastComponent(top).find(root) != std::string::npos) {
          walk.Process(type, keyword, top, 0);
        }
      }
    }
  } catch (const std::filesystem::filesystem_error& e) {
    Log::Get()(Common::Logging::error) << "Exception occurred determining cgroup paths for pods. Exception: "
                                       << e.what();
  }
  for (const auto& pod : pods) {
    pod.log(fine);
  }
  return pods;
}

}  // namespace System::Pod
