#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/Config/Collection/WorkloadConfig.h"
#include "common/Config/Collection/WorkloadTypes.h"
#include "common/logging/SeverityLevels.h"

namespace Common::Config::Collection {

inline constexpr const char* PROCESS_DATA_CONFIG_LABEL = "Config";
inline constexpr const char* PROCESS_DATA_CPU_SORT_LABEL = "cpu";
inline constexpr const char* PROCESS_DATA_MEMORY_SORT_LABEL = "mem";
inline constexpr const char* PROCESS_DATA_FULL_COMMAND_LABEL = "FullCmd";
inline constexpr const char* PROCESS_DATA_REDUCTION_CPU_LABEL = "ReductionCpu";
inline constexpr const char* PROCESS_DATA_REDUCTION_RSS_LABEL = "ReductionRss";
inline constexpr const char* PROCESS_DATA_REDUCTION_CPU_VALUE_LABEL = "ReductionCpuValue";
inline constexpr const char* PROCESS_DATA_REDUCTION_RSS_VALUE_LABEL = "ReductionRssValue";
inline constexpr const char* PROCESS_DATA_WORKLOADS_LABEL = "Workloads";
inline constexpr const char* PROCESS_DATA_NAMED_WORKLOADS_LABEL = "NamedWorkloads";
inline constexpr double PROCESS_DATA_REDUCTION_CPU_VALUE_MAX = 3600.0;
inline constexpr double PROCESS_DATA_REDUCTION_RSS_VALUE_MAX = 131072.0;

// Settings of the process data group, read from the "Process_Data" entry of
// the configuration's "MetricGroups": top-N ranking, the full command line,
// the small-process reduction and the workloads.
//
// One object lives in the runtime tools for the whole run and each new
// configuration's Parse updates it in place: the sort method, the maximum and
// the named workloads are set anew every time, the other settings keep their
// earlier values when their keys are absent. Each process data group works on
// its own copy.
class ProcessDataConfig {
 public:
  // Reads the settings that stand beside the group entry's own keys. Throws
  // the JSON library's type error for a key of the wrong JSON type and
  // std::runtime_error for a value out of range or incomplete named
  // workloads; nothing is rolled back (a range error also turns both
  // reductions off).
  void Parse(const nlohmann::json& entry);
  // Writes every setting, one "ProcessDataConfig - " line each.
  void Log(const Common::Logging::SeverityLevels& severity) const;

  SortType GetSortMethod() const { return m_sortMethod; }
  void SetSortMethod(SortType sortMethod) { m_sortMethod = sortMethod; }
  std::uint64_t GetMaxResults() const { return m_maxResults; }
  void SetMaxResults(std::uint64_t maxResults) { m_maxResults = maxResults; }
  bool GetCollectFullCommand() const { return m_collectFullCommand; }
  void SetCollectFullCommand(bool collectFullCommand) { m_collectFullCommand = collectFullCommand; }
  bool GetReduceProcessDataByCpu() const { return m_reductionCpu; }
  void SetReduceProcessDataByCpu(bool reduce) { m_reductionCpu = reduce; }
  bool GetReduceProcessDataByRss() const { return m_reductionRss; }
  void SetReduceProcessDataByRss(bool reduce) { m_reductionRss = reduce; }
  // Seconds of CPU time.
  double GetReduceProcessDataByCpuValue() const { return m_reductionCpuValue; }
  void SetReduceProcessDataByCpuValue(double value) { m_reductionCpuValue = value; }
  // Megabytes (2^20 bytes) of resident memory.
  double GetReduceProcessDataByRssValue() const { return m_reductionRssValue; }
  void SetReduceProcessDataByRssValue(double value) { m_reductionRssValue = value; }
  Common::Metrics::Reduction::ReductionType GetWorkloadType() const { return m_workloadType; }
  void SetWorkloadType(Common::Metrics::Reduction::ReductionType workloadType) { m_workloadType = workloadType; }
  const std::vector<NamedWorkloadConfig>& GetNamedWorkloadConfiguration() const { return m_namedWorkloads; }

 private:
  SortType m_sortMethod = SortType::None;
  std::uint64_t m_maxResults = 0;
  bool m_collectFullCommand = false;
  bool m_reductionCpu = false;
  bool m_reductionRss = false;
  double m_reductionCpuValue = 0.0;
  double m_reductionRssValue = 0.0;
  Common::Metrics::Reduction::ReductionType m_workloadType = Common::Metrics::Reduction::ReductionType::None;
  std::vector<NamedWorkloadConfig> m_namedWorkloads;
};

}  // namespace Common::Config::Collection
