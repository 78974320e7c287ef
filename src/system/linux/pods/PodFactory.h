#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/linux/pods/Pod.h"

namespace System::Pod {

// Finds the Kubernetes pods of the host in the cgroup v1 trees of the four
// controllers. Keeps nothing between calls: every call walks the trees again.
class PodFactory {
 public:
  PodFactory() = delete;

  // Every pod found now, in discovery order, one record per pod directory
  // name with its container directories under each controller. A directory
  // removed while the walk runs is skipped; any other file-system error ends
  // the walk (logged) and keeps what was found before it.
  static std::vector<Pod> GetAllPods();

  // The number of pods at or below the directory. A directory below the top
  // (depth > 0) whose name holds the keyword and that has no pod below it is
  // a pod; the subtree is judged first.
  static std::uint64_t processDirectory(std::vector<Pod>& pods, const CGroupType& type, const std::string& keyword,
                                        const std::string& directory, std::uint64_t depth);
  // Records the pod directory with its immediate subdirectories as the pod's
  // container directories under the controller.
  static void addPod(std::vector<Pod>& pods, const std::string& directory, CGroupType type);
};

}  // namespace System::Pod
