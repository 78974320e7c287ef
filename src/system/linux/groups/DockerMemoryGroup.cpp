#include "system/linux/groups/DockerMemoryGroup.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "common/logging/Log.h"
#include "common/metrics/CollectionData.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/docker/DockerConstants.h"

namespace System::Groups {

using boost::posix_time::time_duration;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

namespace {

bool IsDifferenced(const std::string& name) {
  return std::any_of(std::begin(MEMORY_DIFFERENCED), std::end(MEMORY_DIFFERENCED),
                     [&](const char* differenced) { return name == differenced; });
}

}  // namespace

MetricList MemoryRecordMetrics(const MetricList& diffs, const MetricList& reading, std::uint64_t total) {
  MetricList metrics;
  for (const char* name : MEMORY_DIFFERENCED) {
    const auto diff =
        std::find_if(diffs.begin(), diffs.end(), [&](const auto& metric) { return metric.GetName() == name; });
    if (diff != diffs.end()) {
      metrics.push_back(*diff);
    }
  }
  for (const auto& metric : reading) {
    if (!IsDifferenced(metric.GetName())) {
      metrics.push_back(metric);
    }
  }
  metrics.emplace_back(MEMORY_TOTAL_METRIC, total);
  return metrics;
}

std::optional<std::uint64_t> ReadMemTotal(System::Proc::ProcMemInfo& memInfo) {
  memInfo.Read();
  try {
    return memInfo.getValueInBytes("MemTotal");
  } catch (const std::runtime_error& e) {
    Common::Logging::Log::Get()(Common::Logging::error)
        << "Unable to retrieve fields from file: " << memInfo.GetFilename() << ". Reason: " << e.what();
    return std::nullopt;
  }
}

DockerMemoryGroup::DockerMemoryGroup(time_duration interval, const std::string& groupName,
                                     const std::string& streamTopic, bool collectResources,
                                     Common::Metrics::CollectionType collectionType)
    : DockerCGroup(interval, groupName, streamTopic, collectResources, collectionType),
      m_memInfo(System::getFSPrefix() + "/proc/meminfo") {}

DockerMemoryGroup::~DockerMemoryGroup() = default;

void DockerMemoryGroup::PopulateContainer(const System::Docker::Container& container, const time_duration& elapsed) {
  System::Docker::MetricData reading = container.GetMemoryData();
  if (std::get<0>(reading).empty() && std::get<1>(reading).empty()) {
    // No memory directory: the baseline stays as it was.
    return;
  }
  const std::string& id = container.GetContainerID();
  PidSet pids = container.GetContainerPIDs();

  MetricList diffs;
  const auto previous = m_prev.find(id);
  if (previous != m_prev.end()) {
    const auto& previousMetrics = std::get<0>(previous->second);
    if (previousMetrics.size() == std::get<0>(reading).size() && !isContainerNewStarted(id, pids)) {
      ComputeDiffs(std::get<0>(reading), previousMetrics, diffs);
    }
  }
  MetricList metrics = std::get<0>(reading);
  PropertyList properties = std::get<1>(reading);
  StoreReading(id, std::move(pids), std::move(reading));

  // The baseline is already replaced when the total cannot be had: the next
  // cycle differences against this cycle's reading.
  const auto total = ReadMemTotal(m_memInfo);
  if (!total) {
    return;
  }
  MetricList recordMetrics = MemoryRecordMetrics(diffs, metrics, *total);
  AddKnownResource(id);
  properties.emplace_back("new_data", IsNewData());
  m_metrics.emplace_back(CollectionData(System::Docker::Constants::Memory::GROUP_NAME, elapsed, 0.0),
                         std::make_pair(std::move(recordMetrics), std::move(properties)));
}

}  // namespace System::Groups
