#pragma once

#include "common/metrics/reduction/Reduction.h"

namespace Common::Metrics::Reduction {

// Folds the process records of a cycle that used little CPU time or little
// resident memory into one record, so that the many small processes of a
// host cost one message instead of one each.
class ProcessDataReduction : public Reduction {
 public:
  ProcessDataReduction();
  ~ProcessDataReduction() override;
  ProcessDataReduction(const ProcessDataReduction&) = default;
  ProcessDataReduction& operator=(const ProcessDataReduction&) = default;

  // Does nothing while both switches are off. A process record without the
  // metrics a switch needs ("User", "System", "RSS") is an error; only the
  // completed-CPU record may lack "RSS".
  void Reduce(MetricMessageList& messages) override;

  // True when the record's first "PID" is the completed-CPU record's id.
  bool IsCompletedMessage(const MetricMessage& message) const;
  // Whether a record with this CPU time (seconds) and resident memory
  // (megabytes) is small enough to fold; thresholds are inclusive.
  bool ReduceMessage(double cpuSeconds, double megabytes) const;

  void SetReduceProcessDataByCpu(bool reduce) { m_reductionCpu = reduce; }
  bool GetReduceProcessDataByCpu() const { return m_reductionCpu; }
  void SetReduceProcessDataByCpuValue(double seconds) { m_reductionCpuValue = seconds; }
  double GetReduceProcessDataByCpuValue() const { return m_reductionCpuValue; }
  void SetReduceProcessDataByRss(bool reduce) { m_reductionRss = reduce; }
  bool GetReduceProcessDataByRss() const { return m_reductionRss; }
  void SetReduceProcessDataByRssValue(double megabytes) { m_reductionRssValue = megabytes; }
  double GetReduceProcessDataByRssValue() const { return m_reductionRssValue; }

 private:
  bool m_reductionCpu = false;
  bool m_reductionRss = false;
  double m_reductionCpuValue = 0.0;  // seconds of CPU time within the record's interval
  double m_reductionRssValue = 0.0;  // megabytes of 1048576 bytes
};

}  // namespace Common::Metrics::Reduction
