/*
 * Collapses disk IO records whose combined read and write rate is at or below a threshold. It
 * works in two passes, disks first and then partitions, merging each pass's low-rate records into
 * one record with that pass's resource placeholder. Records outside the pass, above the threshold,
 * or already reduced are passed through in their original order.
 */
#include "common/metrics/reduction/DiskIOReduction.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/algorithm/string/find.hpp>

#include "common/logging/Log.h"
#include "common/metrics/Constants.h"
#include "common/utils/Utils.h"

namespace Common::Metrics::Reduction {

using Common::Logging::Log;

namespace {

constexpr double BYTES_PER_KB = 1024.0;

}  // namespace

DiskIOReduction::~DiskIOReduction() = default;

void DiskIOReduction::Configure(const std::string& name, double threshold) {
  // Case-insensitive substring match, so any name containing Data_Total selects this type; any
  // other name turns the reduction off.
  if (!boost::algorithm::ifind_first(name, "Data_Total").empty()) {
    m_type = DiskIOReductionType::Data_Total;
    m_reductionValue = threshold;
    return;
  }
  Log::Get()(Common::Logging::debug) << "Unsupported Disk IO reduction: " << name;
  m_type = DiskIOReductionType::None;
}

void DiskIOReduction::Reduce(MetricMessageList& messages) {
  Log::Get()(Common::Logging::fine) << "Disk IO Reductions: actual interval value in seconds: " << m_actualInterval;
  // Returns before the per-record division by the interval whenever the interval is not positive.
  if (m_type == DiskIOReductionType::None || !(m_actualInterval > 0)) {
    return;
  }
  // The placeholder is set before each pass, so the disk pass and the partition pass each produce
  // their own merged record.
  setMultiProperties({{RESOURCE_IDENTIFIER, REDUCED_DISK_IDENTIFIER}});
  ReduceByType(messages, DiskIOReductionProcessingType::Disks);
  setMultiProperties({{RESOURCE_IDENTIFIER, REDUCED_PARTITION_IDENTIFIER}});
  ReduceByType(messages, DiskIOReductionProcessingType::Partitions);
}

void DiskIOReduction::ReduceByType(MetricMessageList& messages, DiskIOReductionProcessingType type) {
  auto& log = Log::Get();
  MetricMessageList reduced;
  reduced.reserve(messages.size());
  std::optional<std::size_t> reducedAt;

  for (std::size_t index = 0; index < messages.size(); ++index) {
    const MetricMessage& message = messages[index];
    const std::string resource = FindPropertyValueByName(message.second.second, RESOURCE_IDENTIFIER);
    const bool partition = Common::Utils::IsPartition(resource);
    log(Common::Logging::fine) << "Disk IO Reductions: processing resource " << resource
                               << " partition state: " << (partition ? "true" : "false");

    if (Common::Utils::IsReducedResource(resource)) {
      log(Common::Logging::fine) << "Disk IO Reductions: Skipping already reduced record. Index: " << index;
      reduced.push_back(message);
      continue;
    }
    if (type == DiskIOReductionProcessingType::Disks && partition) {
      log(Common::Logging::fine) << "Disk IO Reductions: Skipping partition, reducing disks. Index: " << index;
      reduced.push_back(message);
      continue;
    }
    if (type == DiskIOReductionProcessingType::Partitions && !partition) {
      log(Common::Logging::fine) << "Disk IO Reductions: Skipping disk, reducing partitions. Index: " << index;
      reduced.push_back(message);
      continue;
    }

    if (m_type != DiskIOReductionType::Data_Total) {
      throw std::runtime_error("Unsupported reduction type");
    }
    const double reads = FindDoubleValueByName(message.second.first, "Data_Reads");
    const double writes = FindDoubleValueByName(message.second.first, "Data_Writes");
    // Bytes over the interval, in KB/s. For example, 512000 bytes read plus 102400 written is 600
    // KB, which over a 60-second interval is 10 KB/s.
    const double rate = (reads + writes) / BYTES_PER_KB / m_actualInterval;
    log(Common::Logging::fine) << "Disk IO Reductions: resource: " << resource << " Read: " << reads
                               << " Write: " << writes << " - Data_Total (KB/s) value: " << rate;

    // At or below the threshold reduces, so with a threshold of 10 the 10 KB/s record above is
    // reduced.
    if (m_reductionValue >= rate) {
      if (!reducedAt) {
        log(Common::Logging::fine) << "Disk IO Reductions: Reduction message index: " << index;
        // Stores the position in the output, not the input. The merged record therefore keeps the
        // place of the first low-rate record, and later low-rate records are collapsed into it
        // there.
        reducedAt = reduced.size();
        reduced.push_back(message);
      } else {
        log(Common::Logging::fine) << "Disk IO Reductions: Collapsing message for resource: " << resource
                                   << " Index: " << index;
        collapseMetricMessages(reduced[*reducedAt], message);
      }
    } else {
      log(Common::Logging::fine) << "Disk IO Reductions: Passing through unreduced message. Index: " << index;
      reduced.push_back(message);
    }
  }
  // The input is replaced only after the whole pass, so an exception above leaves it unchanged.
  messages = std::move(reduced);
}

}  // namespace Common::Metrics::Reduction
