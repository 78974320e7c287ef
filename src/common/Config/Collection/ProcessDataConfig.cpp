/*
 * Reads the process data group settings from one group entry and logs them. Parse works in a fixed
 * order: the sort and count from "Config", then the three string flags, then the two reduction
 * limits (each read only while its flag is on), then the workload type, and last the named
 * workloads, which are rebuilt only for the Advanced type. Because later steps may throw, a
 * failure leaves the fields of earlier steps already updated. Log writes the stored values,
 * followed by each named workload's own lines.
 */
#include "common/Config/Collection/ProcessDataConfig.h"

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <stdexcept>
#include <string>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <nlohmann/json.hpp>

#include "common/logging/Log.h"

namespace Common::Config::Collection {

namespace {

using Common::Logging::Log;
using Common::Metrics::Reduction::ReductionType;

constexpr const char* PARSE_PREFIX = "Process_Data configuration parse - ";
constexpr const char* LOG_PREFIX = "ProcessDataConfig - ";

// A non-object entry reports no keys, which keeps the at() calls from being made on an array or
// scalar.
bool Has(const nlohmann::json& entry, const char* key) {
  return entry.is_object() && entry.contains(key);
}

// A threshold is any JSON number. The library would also turn a boolean into
// 0 or 1; that is refused with the library's own kind of type error.
double ReadNumber(const nlohmann::json& value) {
  // Code 302 is the number the library itself uses for a failed conversion to a different type.
  if (!value.is_number()) {
    throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + value.type_name(),
                                             &value);
  }
  return value.get<double>();
}

// The %f format gives six decimals, so the CPU bound appears as "3600.000000" in the error text.
std::string Limit(double limit) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", limit);
  return text;
}

}  // namespace

void ProcessDataConfig::Parse(const nlohmann::json& entry) {
  auto& log = Log::Get();

  // "Config": "<cpu|mem>,<count>". Runs of commas count as one separator.
  m_sortMethod = SortType::None;
  m_maxResults = 0;
  // Both fields were reset just above, so a missing, empty or malformed "Config" leaves no sorting
  // and zero results instead of the previous values.
  if (Has(entry, PROCESS_DATA_CONFIG_LABEL)) {
    const auto text = entry.at(PROCESS_DATA_CONFIG_LABEL).get<std::string>();
    if (!text.empty()) {
      std::vector<std::string> parts;
      // Exactly two parts are needed. "cpu,10,x" or a leading comma as in ",cpu,10" gives three
      // parts, and the whole setting is ignored.
      boost::split(parts, text, boost::is_any_of(","), boost::token_compress_on);
      if (parts.size() == 2) {
        // An unknown first word leaves the sort at None while the count is still taken, so
        // "size,5" gives None and 5.
        if (parts[0] == PROCESS_DATA_MEMORY_SORT_LABEL) {
          m_sortMethod = SortType::TotalMemoryUsed;
        } else if (parts[0] == PROCESS_DATA_CPU_SORT_LABEL) {
          m_sortMethod = SortType::TotalCPUTime;
        }
        // strtoul stops at the first non-digit and yields 0 when there are no digits, so "cpu,20x"
        // gives 20 and "cpu,abc" gives 0.
        m_maxResults = std::strtoul(parts[1].c_str(), nullptr, 10);
      }
    }
  }
  log(Common::Logging::debug) << PARSE_PREFIX << "Sort Type: " << getSortTypeString(m_sortMethod);
  log(Common::Logging::debug) << PARSE_PREFIX << "Max Entries: " << m_maxResults;

  // Each flag is set only when its key is present. The value must be a JSON string, and any text
  // other than "true" in some letter case, such as "yes", turns the flag off.
  for (auto [key, flag] : {std::pair{PROCESS_DATA_FULL_COMMAND_LABEL, &m_collectFullCommand},
                           std::pair{PROCESS_DATA_REDUCTION_CPU_LABEL, &m_reductionCpu},
                           std::pair{PROCESS_DATA_REDUCTION_RSS_LABEL, &m_reductionRss}}) {
    if (Has(entry, key)) {
      *flag = boost::algorithm::iequals(entry.at(key).get<std::string>(), "true");
      log(Common::Logging::debug) << PARSE_PREFIX << key << ": " << std::boolalpha << *flag;
    }
  }

  // A limit is read only while its flag is on after the loop above. With the flag off, the earlier
  // limit stays stored.
  if (m_reductionCpu && Has(entry, PROCESS_DATA_REDUCTION_CPU_VALUE_LABEL)) {
    const double value = ReadNumber(entry.at(PROCESS_DATA_REDUCTION_CPU_VALUE_LABEL));
    // Values such as -1 or 4000 fail here, and the exception is thrown after both reductions are
    // switched off.
    if (!(value >= 0.0 && value <= PROCESS_DATA_REDUCTION_CPU_VALUE_MAX)) {
      m_reductionCpu = false;
      m_reductionRss = false;
      throw std::runtime_error("Process reductions by CPU value must be numeric value between 0 and " +
                               Limit(PROCESS_DATA_REDUCTION_CPU_VALUE_MAX) + " seconds.");
    }
    m_reductionCpuValue = value;
    log(Common::Logging::debug) << PARSE_PREFIX << PROCESS_DATA_REDUCTION_CPU_VALUE_LABEL << ": " << std::fixed
                                << std::setprecision(6) << m_reductionCpuValue;
  }

  if (m_reductionRss && Has(entry, PROCESS_DATA_REDUCTION_RSS_VALUE_LABEL)) {
    const double value = ReadNumber(entry.at(PROCESS_DATA_REDUCTION_RSS_VALUE_LABEL));
    // The same rule applies to RSS with its own bound of 131072 megabytes. A failure here also
    // clears the CPU reduction, even when its limit was valid.
    if (!(value >= 0.0 && value <= PROCESS_DATA_REDUCTION_RSS_VALUE_MAX)) {
      m_reductionCpu = false;
      m_reductionRss = false;
      throw std::runtime_error("Process reductions by RSS value must be numeric value between 0 and " +
                               Limit(PROCESS_DATA_REDUCTION_RSS_VALUE_MAX) + " megabytes.");
    }
    m_reductionRssValue = value;
    log(Common::Logging::debug) << PARSE_PREFIX << PROCESS_DATA_REDUCTION_RSS_VALUE_LABEL << ": " << std::fixed
                                << std::setprecision(6) << m_reductionRssValue;
  }

  // An unknown name gives None with an error log instead of throwing. An absent key keeps the
  // previous workload type.
  if (Has(entry, PROCESS_DATA_WORKLOADS_LABEL)) {
    m_workloadType = Common::Metrics::Reduction::getReductionTypeFromString(
        entry.at(PROCESS_DATA_WORKLOADS_LABEL).get<std::string>());
    log(Common::Logging::debug) << PARSE_PREFIX << PROCESS_DATA_WORKLOADS_LABEL << ": "
                                << Common::Metrics::Reduction::getReductionTypeString(m_workloadType);
  }

  // The list is cleared on every parse, so it holds workloads only for an Advanced type and never
  // accumulates across reparses.
  m_namedWorkloads.clear();
  if (m_workloadType == ReductionType::Advanced) {
    if (!Has(entry, PROCESS_DATA_NAMED_WORKLOADS_LABEL)) {
      throw std::runtime_error("Named workloads are not defined for Advanced workload configuration.");
    }
    // Walked like any JSON value: an array's elements, an object's member
    // values, a scalar once, null not at all.
    for (const auto& element : entry.at(PROCESS_DATA_NAMED_WORKLOADS_LABEL)) {
      NamedWorkloadConfig workload;
      // An exception from one element leaves the list holding only the workloads parsed before it.
      workload.Parse(element);
      m_namedWorkloads.push_back(workload);
    }
  }
}

// The limits are printed even when their reduction is off, so a nonzero value in the log does not
// mean the reduction is in use.
void ProcessDataConfig::Log(const Common::Logging::SeverityLevels& severity) const {
  auto& log = Log::Get();
  log(severity) << LOG_PREFIX << "Sort type: " << getSortTypeString(m_sortMethod);
  log(severity) << LOG_PREFIX << "Max Results: " << m_maxResults;
  log(severity) << LOG_PREFIX << PROCESS_DATA_FULL_COMMAND_LABEL << ": " << std::boolalpha << m_collectFullCommand;
  log(severity) << LOG_PREFIX << PROCESS_DATA_REDUCTION_CPU_LABEL << ": " << std::boolalpha << m_reductionCpu;
  log(severity) << LOG_PREFIX << PROCESS_DATA_REDUCTION_RSS_LABEL << ": " << std::boolalpha << m_reductionRss;
  log(severity) << LOG_PREFIX << PROCESS_DATA_REDUCTION_CPU_VALUE_LABEL << ": " << std::fixed << std::setprecision(6)
                << m_reductionCpuValue;
  log(severity) << LOG_PREFIX << PROCESS_DATA_REDUCTION_RSS_VALUE_LABEL << ": " << std::fixed << std::setprecision(6)
                << m_reductionRssValue;
  log(severity) << LOG_PREFIX << PROCESS_DATA_WORKLOADS_LABEL << ": "
                << Common::Metrics::Reduction::getReductionTypeString(m_workloadType);
  for (const auto& workload : m_namedWorkloads) {
    workload.Log(severity);
  }
}

}  // namespace Common::Config::Collection
