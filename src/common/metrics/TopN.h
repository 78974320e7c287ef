#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/MetricMessage.h"

namespace Common::Metrics {

// Cuts a record list down to the N records with the largest sort values
// and, when so configured, folds the records cut off into one remainder
// record whose identifying properties are overwritten with placeholders.
class TopN {
 public:
  using MultiProperty = std::pair<std::string, std::string>;

  // A list of at most N records stays exactly as it came, unsorted.
  // Otherwise it is sorted by descending sort value (equal values in any
  // order) and cut to N, followed by the remainder when that is on. A failed
  // remainder leaves the list sorted and whole.
  void Apply(MetricMessageList& messages) const;

  // The remainder of the records in [first, last), first before last: a copy
  // of the first with the metrics of the others summed into it, "new_data"
  // "true" when the first has it and any has it "true", and the listed
  // properties overwritten.
  MetricMessage createOtherRecord(MetricMessageList::const_iterator first,
                                  MetricMessageList::const_iterator last) const;
  // Keeps the first N records; a list of N or fewer is left as it is.
  void deleteMessages(MetricMessageList& messages) const;

  void SetTopNValue(std::size_t value) { m_topNValue = value; }
  std::size_t GetTopNValue() const { return m_topNValue; }
  void SetOtherRecordState(bool create) { m_createOtherRecord = create; }
  bool GetOtherRecordState() const { return m_createOtherRecord; }
  void SetOtherProperties(const std::vector<std::string>& names) { m_otherProperties = names; }
  const std::vector<std::string>& GetOtherProperties() const { return m_otherProperties; }
  void SetMultiProperties(const std::vector<MultiProperty>& properties) { m_multiProperties = properties; }
  const std::vector<MultiProperty>& GetMultiProperties() const { return m_multiProperties; }

 private:
  std::size_t m_topNValue = 0;
  bool m_createOtherRecord = false;
  std::vector<std::string> m_otherProperties;    // value becomes "<Other>"
  std::vector<MultiProperty> m_multiProperties;  // value becomes the paired text
};

}  // namespace Common::Metrics
