/*
 * Builds the plain pod metadata value and joins its container ids into one text for logging.
 */
#include "system/linux/pods/PodMetaData.h"

namespace System::Pod {

PodMetaData::PodMetaData(const std::string& id, const std::string& name, const std::string& podNamespace,
                         const std::string& state, const std::string& qos, const std::string& nodeName,
                         const std::uint64_t& cpuLimit, const std::uint64_t& cpuRequest, const std::uint64_t& memLimit,
                         const std::uint64_t& memRequest, const std::vector<std::string>& containerIds)
    : m_container_ids(containerIds),
      m_name(name),
      m_pod_id(id),
      m_pod_namespace(podNamespace),
      m_state(state),
      m_qos_class(qos),
      m_node_name(nodeName),
      m_cpu_limit(cpuLimit),
      m_cpu_request(cpuRequest),
      m_memory_limit(memLimit),
      m_memory_request(memRequest) {}

std::string PodMetaData::GetContainerIDsString() const {
  std::string joined;
  for (const auto& id : m_container_ids) {
    // A separator goes before every id except the first, even when the earlier ids are empty:
    // {"a","b"} gives "a, b", while {"","b"} gives ", b".
    if (!joined.empty() || &id != &m_container_ids.front()) {
      joined += ", ";
    }
    joined += id;
  }
  return joined;
}

}  // namespace System::Pod
