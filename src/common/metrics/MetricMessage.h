#pragma once

#include <utility>
#include <vector>

#include "common/metrics/CollectionData.h"
#include "common/metrics/Metric.h"
#include "common/metrics/Property.h"

namespace Common::Metrics {

using MetricList = std::vector<Metric>;
using PropertyList = std::vector<Property>;

// One record: header, then its metrics and properties in the order in which
// they will appear in the message.
using MetricMessage = std::pair<CollectionData, std::pair<MetricList, PropertyList>>;

// A group's output of one cycle, in production order.
using MetricMessageList = std::vector<MetricMessage>;

}  // namespace Common::Metrics
