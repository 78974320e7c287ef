/*
 * Turns the Kubernetes tool's JSON pod list into a map of PodMetaData keyed by pod ids with their
 * hyphens removed. Update runs the command and keeps its raw output. ProcessPodMetadata then
 * clears the map and walks the "items" array. For each pod it takes the uid and an optional config
 * hash, the names, phase, QoS class and node, the container ids without their runtime prefix, and
 * the CPU and memory limits and requests summed over the containers. The quantity helpers turn
 * Kubernetes quantity text into millicores and bytes, and give 0 for text they cannot read.
 */
#include "system/linux/pods/PodMetaDataFactory.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/logging/Log.h"
#include "common/utils/JsonText.h"
#include "common/utils/Utils.h"
#include "system/linux/pods/JsonMembers.h"

namespace System::Pod {

const std::vector<std::string> UnnecessaryStrings = {"docker://", "crio://", "cri-o://", "containerd://"};

std::string RemoveRuntimePrefix(const std::string& containerId) {
  for (const auto& prefix : UnnecessaryStrings) {
    if (containerId.compare(0, prefix.size(), prefix) == 0) {
      return containerId.substr(prefix.size());
    }
  }
  return containerId;
}

namespace {

using Common::Logging::debug;
using Common::Logging::fine;
using Common::Logging::Log;
using Common::Logging::SeverityLevels;
using Common::Logging::warning;
using Json::Elements;
using Json::getStringFromJsonObject;
using Json::Has;
using nlohmann::json;

void RemoveHyphens(std::string& text) {
  Common::Utils::removeCharacters(text, "-");
}

// Kubernetes CPU quantity, leading decimal digits: "500m" is millicores,
// "2" whole cores. Fractions are not read ("1.5" counts as 1 core).
std::uint64_t getCPUValue(const std::string& text) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  // Leading digits only, so "1.5" gives a value of 1 and stops at the '.'.
  std::uint64_t value = std::strtoull(start, &end, 10);
  if (end == start) {
    Log::Get()(debug) << "Could not parse the CPU value of container. Reason: the value is not in correct form";
    value = 0;
  } else if (errno == ERANGE) {
    Log::Get()(debug) << "Could not parse the CPU value of container. Reason: the value is out of range";
    value = 0;
  }
  // Any 'm' anywhere in the text marks millicores: "500m" gives 500, and "2" gives 2000.
  if (text.find('m') != std::string::npos) {
    return value;
  }
  return value * 1000;
}

// Kubernetes memory quantity: a number (decimal, 0x hexadecimal or 0 octal)
// and an exact suffix of the table, or none for bytes.
std::uint64_t getMemValue(const std::string& text) {
  static const std::map<std::string, std::uint64_t> multipliers = {
      {"k", 1000ULL},           {"M", 1000000ULL},           {"G", 1000000000ULL},
      {"T", 1000000000000ULL},  {"P", 1000000000000000ULL},  {"E", 1000000000000000000ULL},
      {"Ki", 1024ULL},          {"Mi", 1048576ULL},          {"Gi", 1073741824ULL},
      {"Ti", 1099511627776ULL}, {"Pi", 1125899906842624ULL}, {"Ei", 1152921504606846976ULL},
  };
  const char* notInForm = "Could not parse the memory value of container. Reason: the value is not in correct form";
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  // Base 0 also reads "0x10" as 16 and "010" as 8.
  std::uint64_t value = std::strtoull(start, &end, 0);
  std::string suffix;
  if (end == start) {
    Log::Get()(debug) << notInForm;
    value = 0;
    // With no number read, the whole text is looked up as the suffix. "Mi" alone is found in the
    // table and yields 0 times its multiplier, which is 0.
    suffix = text;
  } else if (errno == ERANGE) {
    Log::Get()(debug) << "Could not parse the memory value of container. Reason: the value is out of range";
    value = 0;
    suffix = text;
  } else {
    suffix = text.substr(static_cast<std::size_t>(end - start));
  }
  if (suffix.empty()) {
    return value;
  }
  // Only exact suffixes count: "128Mi" gives 128 * 1048576 = 134217728. Lower-case "m" and
  // exponents such as "1e3" are not in the table and give 0.
  const auto row = multipliers.find(suffix);
  if (row == multipliers.end()) {
    Log::Get()(debug) << notInForm;
    return 0;
  }
  return value * row->second;
}

void logPodMetadata(SeverityLevels severity, const std::map<std::string, PodMetaData>& pods) {
  auto& log = Log::Get();
  // Returns before any per-pod line is built when the level would drop them. A pod stored under
  // both its uid and its hash is listed twice.
  if (severity < log.GetSeverityLevel()) {
    return;
  }
  log(severity) << "Pod metadata:";
  for (const auto& [id, pod] : pods) {
    log(severity) << " ID: " << id;
    log(severity) << " Name: " << pod.GetName();
    log(severity) << " Namespace: " << pod.GetNamespace();
    log(severity) << " Container IDs: " << pod.GetContainerIDsString();
  }
}

struct Quantities {
  std::uint64_t cpuLimit = 0;
  std::uint64_t cpuRequest = 0;
  std::uint64_t memoryLimit = 0;
  std::uint64_t memoryRequest = 0;
};

void AddQuantities(const json& amounts, std::uint64_t& cpu, std::uint64_t& memory) {
  const std::string cpuText = getStringFromJsonObject(amounts, "cpu");
  // An empty text adds nothing, so a container that names only memory leaves the CPU sum
  // untouched.
  if (!cpuText.empty()) {
    cpu += getCPUValue(cpuText);
  }
  const std::string memoryText = getStringFromJsonObject(amounts, "memory");
  if (!memoryText.empty()) {
    memory += getMemValue(memoryText);
  }
}

}  // namespace

void PodMetaDataFactory::Update() {
  // Order matters: processing parses whatever text the read just stored.
  ReadPodMetadata();
  ProcessPodMetadata();
}

void PodMetaDataFactory::ReadPodMetadata() {
  m_podMetadataText = Common::Utils::SystemExec(KUBECTL_PODS_COMMAND);
  // Only the size: pod definitions carry environment values and
  // annotations, secrets among them, and the log reaches files and syslog.
  Log::Get()(fine) << "Pod metadata text: " << m_podMetadataText.size() << " bytes";
}

PodMetaData PodMetaDataFactory::getMetaDataForId(const std::string& podId) const {
  const auto found = m_podMetaData.find(podId);
  if (found == m_podMetaData.end()) {
    throw std::runtime_error("Pod metadata not available for " + podId);
  }
  return found->second;
}

void PodMetaDataFactory::ProcessPodMetadata() {
  auto& log = Log::Get();
  m_podMetaData.clear();
  // Taken once per call and before parsing, so the gate moves on every processing. A failure later
  // in the same hour stays silent.
  const bool report = m_loopHour.Pass();
  // Keys taken from a pod's own uid. A configuration hash is whatever the
  // pod's author wrote in an annotation: a key taken from one gives way to
  // the pod whose uid it is, whichever of the two the tool lists first.
  std::set<std::string> uidKeys;

  try {
    const json document = Common::Utils::ParseJson(m_podMetadataText);
    for (const json& item : Elements(document, "items")) {
      // Throwing ends the whole walk, not just this item. The pods stored so far stay in the map.
      if (!item.is_object()) {
        throw std::runtime_error("an element of \"items\" is not an object");
      }
      const auto metadata = item.find("metadata");
      // A missing or null metadata, or an empty one, skips only this pod.
      if (metadata == item.end() || metadata->is_null() ||
          ((metadata->is_object() || metadata->is_array()) && metadata->empty())) {
        log(fine) << "Could not parse the pod metadata.";
        continue;
      }

      std::string uid = getStringFromJsonObject(*metadata, "uid");
      log(fine) << "Raw pod ID: " << uid;
      RemoveHyphens(uid);
      log(fine) << "Created sanitized pod ID: " << uid;
      // An empty uid, or a uid already stored in this run, skips the pod. When a uid is listed
      // twice, the first one is kept.
      if (uid.empty() || uidKeys.count(uid) != 0) {
        log(fine) << "Could not parse the pod Id.";
        continue;
      }

      std::string configHash;
      if (Has(*metadata, "annotations")) {
        // at() is reached only after Has confirmed the member.
        configHash = getStringFromJsonObject(metadata->at("annotations"), "kubernetes.io/config.hash");
        RemoveHyphens(configHash);
        log(debug) << "Config hash: " << configHash;
      }
      const std::string name = getStringFromJsonObject(*metadata, "name");
      const std::string podNamespace = getStringFromJsonObject(*metadata, "namespace");
      log(fine) << "Pod name: " << name;
      log(fine) << "Pod namespace: " << podNamespace;

      std::string state;
      std::string qosClass;
      std::vector<std::string> containerIds;
      // Without a status, the state and QoS class stay empty and the pod has no container ids.
      if (item.contains("status")) {
        const json& status = item.at("status");
        state = getStringFromJsonObject(status, "phase");
        log(fine) << "Pod state: " << state;
        qosClass = getStringFromJsonObject(status, "qosClass");
        log(fine) << "Pod Qos class: " << qosClass;
        for (const json& containerStatus : Elements(status, "containerStatuses")) {
          // Ids keep the order of containerStatuses.
          containerIds.push_back(RemoveRuntimePrefix(getStringFromJsonObject(containerStatus, "containerID")));
          log(fine) << "Container Id " << containerIds.back();
        }
      }

      std::string nodeName;
      Quantities sums;
      if (item.contains("spec")) {
        const json& podDefinition = item.at("spec");
        nodeName = getStringFromJsonObject(podDefinition, "nodeName");
        log(fine) << "Node name: " << nodeName;
        for (const json& container : Elements(podDefinition, "containers")) {
          // A container without resources adds nothing to any of the four sums.
          if (!Has(container, "resources")) {
            continue;
          }
          const json& resources = container.at("resources");
          if (Has(resources, "limits")) {
            AddQuantities(resources.at("limits"), sums.cpuLimit, sums.memoryLimit);
          }
          if (Has(resources, "requests")) {
            AddQuantities(resources.at("requests"), sums.cpuRequest, sums.memoryRequest);
          }
        }
        log(fine) << "CPU Limit: " << sums.cpuLimit;
        log(fine) << "CPU Request: " << sums.cpuRequest;
        log(fine) << "Memory Limit: " << sums.memoryLimit;
        log(fine) << "Memory Request: " << sums.memoryRequest;
      }

      // insert_or_assign lets the uid replace an entry that an earlier pod's config hash stored
      // under the same key.
      m_podMetaData.insert_or_assign(
          uid, PodMetaData(uid, name, podNamespace, state, qosClass, nodeName, sums.cpuLimit, sums.cpuRequest,
                           sums.memoryLimit, sums.memoryRequest, containerIds));
      uidKeys.insert(uid);
      if (!configHash.empty()) {
        // emplace never replaces an existing key, so a hash equal to a stored uid, or to an
        // earlier hash, is dropped.
        m_podMetaData.emplace(configHash,
                              PodMetaData(configHash, name, podNamespace, state, qosClass, nodeName, sums.cpuLimit,
                                          sums.cpuRequest, sums.memoryLimit, sums.memoryRequest, containerIds));
      }
      log(fine) << "Pod metadata created for " << name;
    }
  } catch (const std::exception& e) {
    if (report) {
      // The tool's error stream is merged into the text, so a missing tool shows up here as the
      // shell's "not found".
      if (m_podMetadataText.find("not found") != std::string::npos) {
        log(warning) << "Kubectl is not available. No metadata can be collected.";
      } else {
        log(debug) << "Error collecting pod metadata: " << Common::Utils::DescribeDocumentError(e);
      }
    }
  }

  // Logged after every run, including a failed one that left the map partly filled or empty.
  logPodMetadata(debug, m_podMetaData);
}

}  // namespace System::Pod
