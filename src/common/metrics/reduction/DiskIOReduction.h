#pragma once

#include <string>

#include "common/metrics/reduction/Reduction.h"

namespace Common::Metrics::Reduction {

enum class DiskIOReductionType { None = 0, Data_Total = 1 };
// Which records one pass may fold.
enum class DiskIOReductionProcessingType { Disks = 0, Partitions = 1 };

// Folds the quiet devices of a cycle's "Disk_IO_By_Disk" records: every disk
// whose reads and writes together stay at or under a threshold in kilobytes
// per second becomes part of one "<Reduced_Disks>" record, then every such
// partition part of one "<Reduced_Partitions>" record. Busy devices pass
// through unchanged.
class DiskIOReduction : public Reduction {
 public:
  DiskIOReduction() = default;
  ~DiskIOReduction() override;
  DiskIOReduction(const DiskIOReduction&) = default;
  DiskIOReduction& operator=(const DiskIOReduction&) = default;

  // A name containing "Data_Total" in any letter case selects the data rate
  // with the threshold in KB/s; any other name selects nothing.
  void Configure(const std::string& name, double threshold);
  // Seconds the records cover; the rate divides by it.
  void SetActualInterval(double seconds) { m_actualInterval = seconds; }

  // The disk pass, then the partition pass. Does nothing without a type or a
  // positive interval. Every record needs "Resource", "Data_Reads" and
  // "Data_Writes" (doubles); a pass that throws leaves the list as it was
  // before that pass.
  void Reduce(MetricMessageList& messages) override;
  void ReduceByType(MetricMessageList& messages, DiskIOReductionProcessingType type);

  DiskIOReductionType GetType() const { return m_type; }
  double GetReductionValue() const { return m_reductionValue; }
  double GetActualInterval() const { return m_actualInterval; }

 private:
  DiskIOReductionType m_type = DiskIOReductionType::None;
  double m_reductionValue = 0.0;  // KB (1024 bytes) per second
  double m_actualInterval = 0.0;  // seconds
};

}  // namespace Common::Metrics::Reduction
