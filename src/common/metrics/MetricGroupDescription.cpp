/*
 * Resolves and corrects a configured metric group's description. The collection type is resolved
 * only for container groups, and Validate forces the interval onto the supported set.
 */
#include "common/metrics/MetricGroupDescription.h"

#include <algorithm>
#include <array>

#include "common/logging/Log.h"

namespace Common::Metrics {

namespace {

// Off, 1 minute, 5 minutes, 15 minutes, 1 hour: the intervals that divide a
// day evenly and that the back end aggregates on.
constexpr std::array<std::uint32_t, 5> VALID_INTERVALS_MS = {0, 60000, 300000, 900000, 3600000};
constexpr std::uint32_t SYSTEM_PROPERTIES_FALLBACK_MS = 60000;
constexpr char SYSTEM_PROPERTIES_GROUP[] = "System_Properties";
constexpr char CONTAINER_GROUP_PREFIX[] = "Docker_";

}  // namespace

MetricGroupDescription::MetricGroupDescription(std::string groupName, std::string kafkaTopic,
                                               std::uint32_t collectionInterval)
    : m_groupName(std::move(groupName)),
      m_kafkaTopic(std::move(kafkaTopic)),
      m_collectionInterval(collectionInterval) {}

void MetricGroupDescription::SetCollectionType(const std::string& collectionType) {
  using Common::Logging::Log;
  // rfind from position 0 can only match at the start, so this is a prefix test for the container
  // group prefix.
  if (m_groupName.rfind(CONTAINER_GROUP_PREFIX, 0) != 0) {
    m_collectionType = CollectionType::Unknown;
  } else {
    const auto found = CollectionNameToCollectionType.find(collectionType);
    if (found != CollectionNameToCollectionType.end()) {
      m_collectionType = found->second;
    } else {
      Log::Get()(Common::Logging::error) << "Unsupported collection type: " << collectionType
                                         << ". Setting to default.";
      // An unrecognised type on a container group logs an error and falls back to Containers
      // rather than Unknown.
      m_collectionType = CollectionType::Containers;
    }
  }
  Log::Get()(Common::Logging::debug) << "CollectionType for group " << m_groupName << ": "
                                     << CollectionTypeToCollectionName.at(m_collectionType);
}

void MetricGroupDescription::Validate() {
  using Common::Logging::Log;
  // An interval such as 120000 ms is not in the list, so it is set to 0, which disables the group.
  if (std::find(VALID_INTERVALS_MS.begin(), VALID_INTERVALS_MS.end(), m_collectionInterval) ==
      VALID_INTERVALS_MS.end()) {
    Log::Get()(Common::Logging::error) << m_collectionInterval << " milliseconds is not valid for group " << m_groupName
                                       << ", This group will not be collected.";
    m_collectionInterval = 0;
  }
  // Runs after the list check, so a System_Properties group with an invalid interval first drops
  // to 0 and then lands on 60000.
  if (m_groupName == SYSTEM_PROPERTIES_GROUP && m_collectionInterval == 0) {
    Log::Get()(Common::Logging::error) << "System Properties group cannot be disabled. Setting to 1 minute";
    m_collectionInterval = SYSTEM_PROPERTIES_FALLBACK_MS;
  }
}

}  // namespace Common::Metrics
