#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/MetricMessage.h"

namespace Common::Metrics::Reduction {

// Adds every metric of `source` to the metric of the same name in `target`
// (the first one, counting metrics appended by this call), or appends a copy
// when `target` has none. Both values must hold the same alternative; sums
// stay in that alternative and integer sums wrap at its width. Throws
// std::runtime_error ("Metric type mismatch.", "Metrics should not be
// strings.", "Attempt to sum unknown metric value type") without undoing the
// metrics already summed.
void SumMetricsByName(MetricList& target, const MetricList& source);

// Base of the reductions that shrink a record list by merging the records
// that belong together. It holds the properties whose values may differ
// between merged records and the one merge rule every reduction shares.
class Reduction {
 public:
  // (property name, text the merged record carries where the records disagree)
  using MultiProperty = std::pair<std::string, std::string>;
  using MultiPropertyList = std::vector<MultiProperty>;

  Reduction() = default;
  virtual ~Reduction();
  Reduction(const Reduction&) = default;
  Reduction& operator=(const Reduction&) = default;
  Reduction(Reduction&&) = default;
  Reduction& operator=(Reduction&&) = default;

  // Rewrites the list in place; failures are exceptions.
  virtual void Reduce(MetricMessageList& messages) = 0;

  void setMultiProperties(const MultiPropertyList& multiProperties) { m_multiProperties = multiProperties; }
  const MultiPropertyList& getMultiProperties() const { return m_multiProperties; }

  // Merges `source` into `target`: sort values and metrics summed, "new_data"
  // "true" when either record had "true", multi-value properties replaced
  // where the two disagree. Nothing is rolled back when it throws, so a
  // caller that must not keep a half-merged record merges into a copy.
  void collapseMetricMessages(MetricMessage& target, const MetricMessage& source) const;

  // The value of the first property / metric of that name. A missing name is
  // a std::runtime_error; a metric of another alternative raises the
  // variant's std::bad_variant_access, as the metric model's typed read does.
  std::string FindPropertyValueByName(const PropertyList& properties, const std::string& name) const;
  double FindDoubleValueByName(const MetricList& metrics, const std::string& name) const;
  std::uint64_t FindUInt64ByName(const MetricList& metrics, const std::string& name) const;

 protected:
  MultiPropertyList m_multiProperties;
};

}  // namespace Common::Metrics::Reduction
