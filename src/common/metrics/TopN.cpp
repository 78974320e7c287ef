/*
 * Ranks records by their header's sort value and keeps the top N. It can also fold the rest into
 * one remainder record, built by summing their metrics and overwriting identifying properties.
 */
#include "common/metrics/TopN.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "common/metrics/Constants.h"
#include "common/metrics/reduction/Reduction.h"

namespace Common::Metrics {

namespace {

// Descending by sort value. A NaN sort value ranks below every number: with
// a plain ">" it would be "equal" to everything, which is no ordering at all
// and lets the sort run past the list's ends.
bool RanksBefore(const MetricMessage& left, const MetricMessage& right) {
  const double a = left.first.m_sortValue;
  const double b = right.first.m_sortValue;
  if (std::isnan(a)) {
    return false;
  }
  if (std::isnan(b)) {
    return true;
  }
  return a > b;
}

}  // namespace

void TopN::Apply(MetricMessageList& messages) const {
  // With N = 0, any non-empty list is sorted and then emptied, or reduced to the remainder alone.
  if (messages.size() <= m_topNValue) {
    return;
  }
  // std::sort is not stable, so records with equal sort values may change order.
  std::sort(messages.begin(), messages.end(), RanksBefore);
  if (m_createOtherRecord) {
    // Built before anything is removed, so that a failure leaves the list
    // whole.
    const auto cut = messages.cbegin() + static_cast<std::ptrdiff_t>(m_topNValue);
    MetricMessage remainder = createOtherRecord(cut, messages.cend());
    deleteMessages(messages);
    messages.push_back(std::move(remainder));
  } else {
    deleteMessages(messages);
  }
}

MetricMessage TopN::createOtherRecord(MetricMessageList::const_iterator first,
                                      MetricMessageList::const_iterator last) const {
  // The first cut-off record is the base. With N = 2 and five records, record 3 is copied and
  // records 4 and 5 are summed into it.
  MetricMessage remainder = *first;
  PropertyList& properties = remainder.second.second;
  auto newData =
      std::find_if(properties.begin(), properties.end(), [](const Property& p) { return p.m_name == "new_data"; });
  // True only when the base has a new_data property that is not yet "true"; a base without one
  // never gains it.
  bool waitingForTrue = newData != properties.end() && newData->m_value != "true";

  for (auto it = std::next(first); it != last; ++it) {
    Reduction::SumMetricsByName(remainder.second.first, it->second.first);
    if (waitingForTrue) {
      const PropertyList& others = it->second.second;
      const auto other =
          std::find_if(others.begin(), others.end(), [](const Property& p) { return p.m_name == "new_data"; });
      if (other != others.end() && other->m_value == "true") {
        newData->m_value = "true";
        waitingForTrue = false;
      }
    }
  }

  // The multi-property list is checked first, so a name in both lists gets its paired text rather
  // than the placeholder.
  for (Property& property : properties) {
    const auto multi = std::find_if(m_multiProperties.begin(), m_multiProperties.end(),
                                    [&property](const MultiProperty& m) { return m.first == property.m_name; });
    if (multi != m_multiProperties.end()) {
      property.m_value = multi->second;
    } else if (std::find(m_otherProperties.begin(), m_otherProperties.end(), property.m_name) !=
               m_otherProperties.end()) {
      property.m_value = OTHER_IDENTIFIER;
    }
  }
  return remainder;
}

void TopN::deleteMessages(MetricMessageList& messages) const {
  // Guarded because an erase starting at begin() + N would begin past the end of a list shorter
  // than N.
  if (m_topNValue < messages.size()) {
    messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(m_topNValue), messages.end());
  }
}

}  // namespace Common::Metrics
