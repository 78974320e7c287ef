#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace System::Pod {

// What the Kubernetes tool tells about one pod: names, placement and the CPU
// (millicores) and memory (bytes) limits and requests summed over its
// containers. A plain value.
class PodMetaData {
 public:
  PodMetaData() = default;
  PodMetaData(const std::string& id, const std::string& name, const std::string& podNamespace, const std::string& state,
              const std::string& qos, const std::string& nodeName, const std::uint64_t& cpuLimit,
              const std::uint64_t& cpuRequest, const std::uint64_t& memLimit, const std::uint64_t& memRequest,
              const std::vector<std::string>& containerIds);
  PodMetaData(const PodMetaData&) = default;
  PodMetaData& operator=(const PodMetaData&) = default;

  const std::string& GetId() const { return m_pod_id; }
  const std::string& GetName() const { return m_name; }
  const std::string& GetNamespace() const { return m_pod_namespace; }
  const std::string& GetState() const { return m_state; }
  const std::string& GetQosClass() const { return m_qos_class; }
  const std::string& GetNodeName() const { return m_node_name; }
  std::uint64_t GetCPULimit() const { return m_cpu_limit; }
  std::uint64_t GetCPURequest() const { return m_cpu_request; }
  std::uint64_t GetMemoryLimit() const { return m_memory_limit; }
  std::uint64_t GetMemoryRequest() const { return m_memory_request; }
  const std::vector<std::string>& GetContainerIDs() const { return m_container_ids; }
  // The container ids joined with ", "; empty when there are none.
  std::string GetContainerIDsString() const;

 private:
  std::vector<std::string> m_container_ids;
  std::string m_name;
  std::string m_pod_id;  // the key the record is stored under
  std::string m_pod_namespace;
  std::string m_state;
  std::string m_qos_class;
  std::string m_node_name;
  std::uint64_t m_cpu_limit = 0;
  std::uint64_t m_cpu_request = 0;
  std::uint64_t m_memory_limit = 0;
  std::uint64_t m_memory_request = 0;
};

}  // namespace System::Pod
