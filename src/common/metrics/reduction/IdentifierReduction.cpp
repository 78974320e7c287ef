#include "common/metrics/reduction/IdentifierReduction.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "common/logging/Log.h"

namespace Common::Metrics::Reduction {

IdentifierReduction::~IdentifierReduction() = default;

void IdentifierReduction::Reduce(MetricMessageList& messages) {
  if (m_reductionProperties.empty()) {
    throw std::runtime_error("Cannot reduce data.  Reduction properties are not specified.");
  }
  auto& log = Common::Logging::Log::Get();
  const bool debug = log.GetSeverityLevel() <= Common::Logging::debug;

  // The records of the list are only read until the final replacement, so
  // an exception leaves the caller's list untouched; merging into the map's
  // entry in place is therefore as safe as merging into a copy.
  std::map<std::string, MetricMessage> reduced;
  std::string key;
  for (const MetricMessage& message : messages) {
    const PropertyList& properties = message.second.second;
    key.clear();
    for (const std::string& name : m_reductionProperties) {
      const auto found =
          std::find_if(properties.begin(), properties.end(), [&name](const Property& p) { return p.m_name == name; });
      if (found == properties.end()) {
        throw std::runtime_error(
            "Unexpected message encountered while reducing data.  Reduction field(s) are missing.");
      }
      key += found->m_value;
    }
    if (debug) {
      log(Common::Logging::debug) << "Reducing with key value: " << key;
    }
    const auto held = reduced.find(key);
    if (held != reduced.end()) {
      if (debug) {
        log(Common::Logging::debug) << "Found a matching record for reduction using " << key;
      }
      collapseMetricMessages(held->second, message);
    } else {
      if (debug) {
        log(Common::Logging::debug) << "No matching record for reduction using " << key;
      }
      reduced.emplace(key, message);
    }
  }

  MetricMessageList result;
  result.reserve(reduced.size());
  for (auto& entry : reduced) {
    result.push_back(std::move(entry.second));
  }
  messages = std::move(result);
}

}  // namespace Common::Metrics::Reduction
