/*
 * Folds the process records that fall under the CPU or memory thresholds into one record. Small
 * and large records keep their input order. The first small record keeps its place and absorbs
 * every later small one. The constructor sets the merge markers, so the folded record shows a
 * marker wherever the absorbed records disagree.
 */
#include "common/metrics/reduction/ProcessDataReduction.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "common/metrics/Constants.h"

namespace Common::Metrics::Reduction {

ProcessDataReduction::ProcessDataReduction() {
  // Where merged records disagree, Command and PID take their own reduced markers, Start_Time
  // takes its own marker, and the rest take MULTI_IDENTIFIER.
  m_multiProperties = {
      {"PPID", MULTI_IDENTIFIER},  {"Command", REDUCED_IDENTIFIER}, {"Full_Command", MULTI_IDENTIFIER},
      {"Login", MULTI_IDENTIFIER}, {"ID", MULTI_IDENTIFIER},        {"GID", MULTI_IDENTIFIER},
      {"CID", MULTI_IDENTIFIER},   {"PID", REDUCED_PID_IDENTIFIER}, {"Start_Time", MULTI_START_TIME_IDENTIFIER},
  };
}

ProcessDataReduction::~ProcessDataReduction() = default;

bool ProcessDataReduction::IsCompletedMessage(const MetricMessage& message) const {
  const auto& properties = message.second.second;
  const auto pid =
      std::find_if(properties.begin(), properties.end(), [](const Property& p) { return p.m_name == "PID"; });
  return pid != properties.end() && pid->m_value == COMPLETED_PID_IDENTIFIER;
}

bool ProcessDataReduction::ReduceMessage(double cpuSeconds, double megabytes) const {
  // With both switches on, a record must be small on both counts. For example, thresholds of 1 s
  // and 50 MB with a record of 0.4 s and 80 MB keep that record separate.
  if (m_reductionCpu && m_reductionRss) {
    return cpuSeconds <= m_reductionCpuValue && megabytes <= m_reductionRssValue;
  }
  if (m_reductionCpu) {
    return cpuSeconds <= m_reductionCpuValue;
  }
  if (m_reductionRss) {
    return megabytes <= m_reductionRssValue;
  }
  return false;
}

void ProcessDataReduction::Reduce(MetricMessageList& messages) {
  if (!m_reductionCpu && !m_reductionRss) {
    return;
  }
  // Work happens on a new list, so an exception leaves the caller's list untouched.
  MetricMessageList result;
  result.reserve(messages.size());
  std::optional<std::size_t> merged;
  for (const MetricMessage& message : messages) {
    const MetricList& metrics = message.second.first;
    double cpuSeconds = 0.0;
    double megabytes = 0.0;
    try {
      if (m_reductionCpu) {
        // The process data group writes both in milliseconds.
        cpuSeconds = (FindDoubleValueByName(metrics, "User") + FindDoubleValueByName(metrics, "System")) / 1000.0;
      }
      if (m_reductionRss) {
        // Multiplying by 2^-20 turns RSS bytes into megabytes: 104857600 becomes 100.
        megabytes = std::ldexp(static_cast<double>(FindUInt64ByName(metrics, "RSS")), -20);
      }
    } catch (const std::runtime_error&) {
      // The completed-CPU record has CPU times but no resident memory: it is
      // judged as using none.
      if (!IsCompletedMessage(message)) {
        // Only std::runtime_error is caught, so a metric of the wrong type still propagates from
        // any record.
        throw;
      }
      megabytes = 0.0;
    }
    if (!ReduceMessage(cpuSeconds, megabytes)) {
      result.push_back(message);
    } else if (!merged) {
      // An index rather than an iterator or pointer stays valid as result grows.
      merged = result.size();
      result.push_back(message);
    } else {
      collapseMetricMessages(result[*merged], message);
    }
  }
  messages = std::move(result);
}

}  // namespace Common::Metrics::Reduction
