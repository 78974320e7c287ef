#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/utils/HourlyGate.h"
#include "system/linux/pods/PodMetaData.h"

namespace System::Pod {

// The one command that lists every pod of the cluster as a JSON pod list.
// Its error stream is merged, so a missing tool shows as the shell's
// "not found" answer in the output.
inline constexpr const char* KUBECTL_PODS_COMMAND = "kubectl get pods -o json --all-namespaces 2>&1";

// Runtime prefixes that the kubelet puts in front of container ids, tried in
// this order; at most one is removed, and only from the start of the id.
extern const std::vector<std::string> UnnecessaryStrings;
std::string RemoveRuntimePrefix(const std::string& containerId);

// Pod metadata by pod id, read from the Kubernetes tool's pod list. A pod is
// stored under its uid without hyphens and, when it carries a configuration
// hash annotation, a second time under that hash without hyphens: these are
// the ids pod discovery derives from the cgroup directory names. A key from a
// pod's own uid always holds that pod, even when another pod's hash names it.
//
// Used by one owner on one thread at a time.
class PodMetaDataFactory {
 public:
  PodMetaDataFactory() = default;
  ~PodMetaDataFactory() = default;

  // Runs the tool and rebuilds the map from its output. Failures are logged
  // (in the first processing of a UTC hour only), never raised.
  void Update();
  // Rebuilds the map from the last output. A document that fails part-way
  // keeps the pods stored before the failure.
  void ProcessPodMetadata();
  void SetPodMetadataText(const std::string& text) { m_podMetadataText = text; }

  // Throws std::runtime_error "Pod metadata not available for <id>".
  PodMetaData getMetaDataForId(const std::string& podId) const;
  std::map<std::string, PodMetaData> GetAllPods() const { return m_podMetaData; }

 private:
  void ReadPodMetadata();

  std::map<std::string, PodMetaData> m_podMetaData;
  std::string m_podMetadataText;
  // UTC hour of the last processing; failures are reported only when it moves.
  Common::Utils::HourlyGate m_loopHour;
};

}  // namespace System::Pod
