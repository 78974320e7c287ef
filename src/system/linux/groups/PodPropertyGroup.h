#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/metrics/MetricGroup.h"
#include "system/linux/pods/PodMetaData.h"
#include "system/linux/pods/PodMetaDataFactory.h"

namespace System::Groups {

// Which pods the pod property group reports.
enum class CollectionType : std::uint8_t { NONE = 0, HOST = 1, ALL = 2 };

// Time between two sends of every pod of the host, milliseconds.
inline constexpr std::int64_t ALL_POD_PROPERTIES_SEND_INTERVAL = 3600000;
// "none", "host" (the default) or "all"; read when the group is built.
inline constexpr const char* XKT_POD_PROPERTIES_COLLECT_ENV_VAR = "XKT_POD_PROPERTIES_COLLECT";

struct PodData {
  System::Pod::PodMetaData metadata;
  bool isNew = true;  // a record is due at the next record building
};

// The "Pod_Properties" group: name, namespace, phase, QoS class, node, CPU
// and memory limits and requests and container ids of Kubernetes pods, from
// the Kubernetes tool. Host mode sends each pod of this host's cgroup trees
// when it is first seen and all of them hourly, running the tool only when a
// pod it does not know shows up; all mode sends every pod of the cluster
// every cycle; none mode sends nothing. Sent at start-up.
class PodPropertyGroup : public Common::Metrics::MetricGroup {
 public:
  // The sanitized ids of the pods discovered on this host, in discovery order.
  using PodIdLister = std::function<std::vector<std::string>()>;

  // Host mode lists the pods of this host's cgroup trees (pod discovery).
  PodPropertyGroup(boost::posix_time::time_duration collectionInterval, const std::string& jsonGroupName,
                   const std::string& streamTopic, bool collectResources);
  // The same with another source of the host's pods (tests).
  PodPropertyGroup(boost::posix_time::time_duration collectionInterval, const std::string& jsonGroupName,
                   const std::string& streamTopic, bool collectResources, PodIdLister listPods);

  // The sanitized ids of the pods that pod discovery finds now.
  static std::vector<std::string> HostPodIds();
  ~PodPropertyGroup() override;

  void GatherStatistics() override;
  bool DoCalculations() override { return true; }

  System::Groups::CollectionType GetPodCollectionType() const { return m_collectionType; }

 protected:
  virtual void updatePodsDataForHost(bool updatePods);
  virtual void updatePodsDataForCluster();

 private:
  void gatherPodsStats(boost::posix_time::time_duration& actualInterval);

  std::map<std::string, PodData> m_runningPods;
  std::int64_t m_lastAllSent = 0;
  boost::posix_time::ptime m_lastRead;
  System::Pod::PodMetaDataFactory m_podMetaDataFactory;
  System::Groups::CollectionType m_collectionType = System::Groups::CollectionType::HOST;
  PodIdLister m_listPods;
};

}  // namespace System::Groups
