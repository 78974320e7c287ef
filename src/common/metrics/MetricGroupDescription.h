#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/metrics/CollectionType.h"

namespace Common::Metrics {

// One metric group as the configuration names it. The factory turns it into
// group objects; Validate corrects the interval in place, so the caller's list
// keeps the corrected value.
class MetricGroupDescription {
 public:
  MetricGroupDescription(std::string groupName, std::string kafkaTopic, std::uint32_t collectionInterval);

  void SetOptionalConfig(std::string optionalConfig) { m_optionalConfig = std::move(optionalConfig); }
  void SetCollectResources(bool collectResources) { m_collectResources = collectResources; }
  void SetCollectPartitions(bool collectPartitions) { m_collectPartitions = collectPartitions; }
  void SetHiRes(bool hiRes) { m_hiRes = hiRes; }
  void SetPluginMetricGroup(bool pluginMetricGroup) { m_pluginMetricGroup = pluginMetricGroup; }
  void SetReduceByPair(std::pair<std::string, double> reduceByPair) { m_reduceByPair = std::move(reduceByPair); }
  // Only "Docker_" groups have a collection type; every other group gets
  // Unknown whatever the text says.
  void SetCollectionType(const std::string& collectionType);

  const std::string& GetGroupName() const { return m_groupName; }
  const std::string& GetKafkaTopic() const { return m_kafkaTopic; }
  std::uint32_t GetCollectionInterval() const { return m_collectionInterval; }
  const std::string& GetOptionalConfig() const { return m_optionalConfig; }
  bool GetCollectResources() const { return m_collectResources; }
  bool GetCollectPartitions() const { return m_collectPartitions; }
  bool GetHiRes() const { return m_hiRes; }
  bool GetPluginMetricGroup() const { return m_pluginMetricGroup; }
  CollectionType GetCollectionType() const { return m_collectionType; }
  const std::pair<std::string, double>& GetReduceByPair() const { return m_reduceByPair; }

  // Disables a group whose interval is not one of the supported ones; the
  // system properties cannot be disabled and fall back to one minute.
  void Validate();

  std::string m_groupName;
  std::string m_kafkaTopic;
  std::uint32_t m_collectionInterval;  // milliseconds; 0 = not collected
  std::string m_optionalConfig;
  bool m_collectResources = false;
  bool m_collectPartitions = false;
  bool m_pluginMetricGroup = false;
  bool m_hiRes = false;
  CollectionType m_collectionType = CollectionType::Unknown;
  std::pair<std::string, double> m_reduceByPair{"None", 0.0};
};

}  // namespace Common::Metrics
