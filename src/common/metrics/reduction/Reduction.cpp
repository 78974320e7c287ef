/*
 * Holds the merge rule shared by every reduction and the lookups that report a missing field.
 * collapseMetricMessages adds the sort values, sums metrics by name through AddValue, which keeps
 * each value's alternative, and sets "new_data" to "true" if either record has it. It then
 * replaces every multi-value property on which the two records disagree with that property's
 * marker. The Find helpers return the first match by name and throw with a common message prefix.
 */
#include "common/metrics/reduction/Reduction.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "common/metrics/Constants.h"

namespace Common::Metrics::Reduction {

namespace {

constexpr char NEW_DATA[] = "new_data";
constexpr char TRUE_TEXT[] = "true";
// This is the same prefix the other reductions put on their missing-field errors.
constexpr char MISSING_PREFIX[] = "Unexpected message encountered while reducing data.  ";

// Integer sums wrap at the width of their own type. Signed values go through
// their unsigned counterpart so that an overflow wraps instead of being
// undefined.
template <typename T>
T Add(T left, T right) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    // The outer cast is needed because types narrower than int are promoted to int before the
    // addition. For example, std::uint32_t 4294967295 + 1 gives 0.
    return static_cast<T>(static_cast<U>(static_cast<U>(left) + static_cast<U>(right)));
  } else {
    // Floating sums are added directly and may reach infinity.
    return left + right;
  }
}

void AddValue(MetricValue& target, const MetricValue& source) {
  // Values are never converted, so an integer added to a double throws.
  if (target.index() != source.index()) {
    throw std::runtime_error("Metric type mismatch.");
  }
  switch (target.index()) {
    case 0:
      throw std::runtime_error("Metrics should not be strings.");
    case 1:
      std::get<1>(target) = Add(std::get<1>(target), std::get<1>(source));
      return;
    case 2:
      std::get<2>(target) = Add(std::get<2>(target), std::get<2>(source));
      return;
    case 3:
      std::get<3>(target) = Add(std::get<3>(target), std::get<3>(source));
      return;
    case 4:
      std::get<4>(target) = Add(std::get<4>(target), std::get<4>(source));
      return;
    case 5:
      std::get<5>(target) = Add(std::get<5>(target), std::get<5>(source));
      return;
    default:
      // Only a value left without alternative by a failed assignment.
      throw std::runtime_error("Attempt to sum unknown metric value type");
  }
}

Property* FindProperty(PropertyList& properties, const std::string& name) {
  const auto found =
      std::find_if(properties.begin(), properties.end(), [&name](const Property& p) { return p.m_name == name; });
  return found == properties.end() ? nullptr : &*found;
}

const Property* FindProperty(const PropertyList& properties, const std::string& name) {
  const auto found =
      std::find_if(properties.begin(), properties.end(), [&name](const Property& p) { return p.m_name == name; });
  return found == properties.end() ? nullptr : &*found;
}

// The error message names the missing metric after the shared prefix.
const Metric& FindMetric(const MetricList& metrics, const std::string& name) {
  const auto found =
      std::find_if(metrics.begin(), metrics.end(), [&name](const Metric& m) { return m.m_name == name; });
  if (found == metrics.end()) {
    throw std::runtime_error(std::string(MISSING_PREFIX) + "Missing metric " + name + ".");
  }
  return *found;
}

}  // namespace

// Each source metric is searched for linearly in target, so a merge costs source size times target
// size.
void SumMetricsByName(MetricList& target, const MetricList& source) {
  for (const Metric& metric : source) {
    const auto found =
        std::find_if(target.begin(), target.end(), [&metric](const Metric& m) { return m.m_name == metric.m_name; });
    if (found == target.end()) {
      target.push_back(metric);
    } else {
      AddValue(found->m_value, metric.m_value);
    }
  }
}

Reduction::~Reduction() = default;

void Reduction::collapseMetricMessages(MetricMessage& target, const MetricMessage& source) const {
  // The sort value and the metrics are summed before "new_data" is checked, so a missing
  // "new_data" throws after the sums are already applied.
  target.first.m_sortValue += source.first.m_sortValue;
  SumMetricsByName(target.second.first, source.second.first);

  PropertyList& targetProperties = target.second.second;
  const PropertyList& sourceProperties = source.second.second;

  Property* targetNewData = FindProperty(targetProperties, NEW_DATA);
  if (targetNewData == nullptr) {
    throw std::runtime_error("Required property new_data not found");
  }
  const Property* sourceNewData = FindProperty(sourceProperties, NEW_DATA);
  if (sourceNewData == nullptr) {
    throw std::runtime_error("Required property new_data not found");
  }
  // Only the exact text "true" propagates; any other source value leaves the target unchanged.
  if (sourceNewData->m_value == TRUE_TEXT) {
    targetNewData->m_value = TRUE_TEXT;
  }

  if (m_multiProperties.empty()) {
    return;
  }
  for (Property& property : targetProperties) {
    // A property already holding MULTI_IDENTIFIER keeps it whatever the source says.
    if (property.m_value == MULTI_IDENTIFIER) {
      continue;
    }
    const auto pair = std::find_if(m_multiProperties.begin(), m_multiProperties.end(),
                                   [&property](const MultiProperty& p) { return p.first == property.m_name; });
    if (pair == m_multiProperties.end()) {
      continue;
    }
    const Property* other = FindProperty(sourceProperties, property.m_name);
    // A property missing from the source counts as disagreement. For example, Login "root" merged
    // with Login "www" becomes the configured marker. Properties that exist only in the source are
    // never added to the target.
    if (other == nullptr || other->m_value != property.m_value) {
      property.m_value = pair->second;
    }
  }
}

// Returns a copy of the value, not a reference into the list.
std::string Reduction::FindPropertyValueByName(const PropertyList& properties, const std::string& name) const {
  const Property* found = FindProperty(properties, name);
  if (found == nullptr) {
    throw std::runtime_error(std::string(MISSING_PREFIX) + "Missing property " + name + ".");
  }
  return found->m_value;
}

double Reduction::FindDoubleValueByName(const MetricList& metrics, const std::string& name) const {
  return FindMetric(metrics, name).GetValue<double>();
}

std::uint64_t Reduction::FindUInt64ByName(const MetricList& metrics, const std::string& name) const {
  return FindMetric(metrics, name).GetValue<std::uint64_t>();
}

}  // namespace Common::Metrics::Reduction
