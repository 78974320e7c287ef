#pragma once

#include <string>
#include <vector>

#include "common/metrics/reduction/Reduction.h"

namespace Common::Metrics::Reduction {

// Merges the records that agree on the values of a configured set of
// properties, leaving one record per distinct combination (for example one
// per login, or one per command).
class IdentifierReduction : public Reduction {
 public:
  IdentifierReduction() = default;
  ~IdentifierReduction() override;
  IdentifierReduction(const IdentifierReduction&) = default;
  IdentifierReduction& operator=(const IdentifierReduction&) = default;

  // The result is ordered by key (the values joined without separator,
  // compared byte-wise), not by input order. On an exception the list is
  // exactly as it was given.
  void Reduce(MetricMessageList& messages) override;

  void setReductionProperties(const std::vector<std::string>& properties) { m_reductionProperties = properties; }
  const std::vector<std::string>& getReductionProperties() const { return m_reductionProperties; }

 private:
  std::vector<std::string> m_reductionProperties;
};

}  // namespace Common::Metrics::Reduction
