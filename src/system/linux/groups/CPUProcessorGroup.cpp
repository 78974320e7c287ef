/*
 * Turns the per-processor tick counters of /proc/stat into per-processor and summary CPU-time
 * records. GatherStatistics reads the file, measures the time since the last successful read, and
 * shifts each processor's stored line from m_currentData into m_previousData before storing the
 * new one. DoCalculations differences the two per processor, maps the kernel columns onto the
 * reported metrics, sums them over processors and converts ticks with m_procTimeConverter. The two
 * share m_readFailed and m_processorCountChanged, so GatherStatistics must precede each
 * DoCalculations.
 */
#include "system/linux/groups/CPUProcessorGroup.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "common/Container/ZipIterator.h"
#include "common/logging/Log.h"
#include "common/metrics/Diff.h"
#include "common/utils/Clock.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/groups/CounterAdvance.h"
#include "system/linux/proc/ProcStatReader.h"
#include "system/linux/utility/Kernel.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;
using Metrics::METRIC_INDEX_SIZE;
using Metrics::MetricIndex;

namespace {

constexpr std::size_t OLD_FORMAT_COLUMNS = 9;
constexpr std::size_t NEW_FORMAT_COLUMNS = 10;

// Metric names in MetricIndex order; "Guest_Nice" only exists in the format
// with the tenth column.
constexpr std::array<const char*, METRIC_INDEX_SIZE> METRIC_NAMES = {
    "Busy", "Other", "User", "System", "Idle", "Wait", "Steal", "Guest", "Nice", "Delta", "Guest_Nice"};

constexpr std::size_t At(StatIndex index) {
  return static_cast<std::size_t>(index);
}
constexpr std::size_t At(MetricIndex index) {
  return static_cast<std::size_t>(index);
}

}  // namespace

// Whether the kernel writes the nine-column or the ten-column format is decided once, here, and
// fixes the column count for every later read.
CPUProcessorGroup::CPUProcessorGroup(const std::string& fileName, time_duration interval, const std::string& groupName,
                                     const std::string& streamTopic, bool collectResources)
    : MetricGroup(interval, groupName, streamTopic, collectResources),
      m_filename(fileName),
      m_actualInterval(0, 0, 0),
      m_oldKernel(System::Utility::Kernel().isOldProcStatFormat()) {}

// Delegates with the stat file under the file-system prefix.
CPUProcessorGroup::CPUProcessorGroup(time_duration interval, const std::string& groupName,
                                     const std::string& streamTopic, bool collectResources)
    : CPUProcessorGroup(System::getFSPrefix() + "/proc/stat", interval, groupName, streamTopic, collectResources) {}

CPUProcessorGroup::~CPUProcessorGroup() = default;

// Clearing both sides means a processor needs two consecutive good readings after a gap before it
// is reported again. The next read swaps the empty current into previous, so only the read after
// that has both.
void CPUProcessorGroup::ResetEntry(std::size_t processor) {
  m_previousData[processor].clear();
  m_currentData[processor].clear();
}

std::uint64_t CPUProcessorGroup::MaxTicksPerCycle() const {
  return System::Groups::MaxTicksPerCycle(m_actualInterval, m_collectionInterval,
                                          m_procTimeConverter.getConversionFactor());
}

void CPUProcessorGroup::GatherStatistics() {
  m_readFailed = false;
  m_processorCountChanged = false;

  System::Proc::ProcStatReader reader(m_filename);
  try {
    reader.ReadFile();
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Unable to read proc file: " << m_filename << ". Reason: " << e.what();
    m_readFailed = true;
    return;
  }

  const ptime now = Common::Utils::Clock::UtcNow();
  // Zero at the first successful read. A failed read returns before this point and leaves
  // m_lastRead unchanged, so the next interval spans both cycles.
  m_actualInterval = m_lastRead.is_not_a_date_time() ? time_duration(0, 0, 0) : now - m_lastRead;
  m_lastRead = now;

  const std::size_t count = reader.GetCPUCount();
  // A changed processor count stores nothing. DoCalculations then clears both vectors, and the
  // next read resizes them to the new count and starts over with no records that cycle.
  if (!m_currentData.empty() && count != m_currentData.size()) {
    m_processorCountChanged = true;
    return;
  }
  if (m_currentData.empty()) {
    // Sized once to the processor count, so that a processor whose line is
    // missing in the first reading does not look like a count change later.
    m_currentData.resize(count);
    m_previousData.resize(count);
  }

  const std::size_t columns = m_oldKernel ? OLD_FORMAT_COLUMNS : NEW_FORMAT_COLUMNS;
  for (std::size_t processor = 0; processor < count; ++processor) {
    const std::string label = "cpu" + std::to_string(processor);
    const Reading* values = nullptr;
    try {
      values = &reader.GetValues(label);
    } catch (const std::exception&) {
      Log::Get()(Common::Logging::error) << "Unable to get cpu data for " << label;
    }
    // A line with too few columns is treated like a missing one. Extra columns are ignored, since
    // only the first `columns` values are kept.
    if (values != nullptr && values->size() < columns) {
      Log::Get()(Common::Logging::error) << "Unable to get cpu data for " << label << ". Reason: " << values->size()
                                         << " values where " << columns << " were expected";
      values = nullptr;
    }
    if (values == nullptr) {
      // Keeping the old readings would report their difference once more;
      // bridging the gap later would report two intervals' worth as one.
      ResetEntry(processor);
      continue;
    }
    // The swap moves the last reading into previous without copying, and assign then overwrites
    // current with exactly `columns` values.
    m_previousData[processor].swap(m_currentData[processor]);
    m_currentData[processor].assign(values->begin(), values->begin() + static_cast<std::ptrdiff_t>(columns));
  }
}

bool CPUProcessorGroup::DoCalculations() {
  m_metrics.clear();
  if (m_readFailed) {
    return false;
  }
  if (m_processorCountChanged) {
    Log::Get()(Common::Logging::warning) << "CPU data mismatch. Number of processors has changed.";
    m_previousData.clear();
    m_currentData.clear();
    return false;
  }

  const bool newFormat = !m_oldKernel;
  // Guest_Nice is the last metric name, so the old format reports all but that one.
  const std::size_t metricCount = newFormat ? METRIC_INDEX_SIZE : METRIC_INDEX_SIZE - 1;
  const std::uint64_t maxTicks = MaxTicksPerCycle();

  auto makeMetrics = [&](const std::array<std::uint64_t, METRIC_INDEX_SIZE>& ticks) {
    MetricList metrics;
    metrics.reserve(metricCount);
    for (std::size_t i = 0; i < metricCount; ++i) {
      metrics.emplace_back(METRIC_NAMES[i], m_procTimeConverter.convertToMilliseconds(ticks[i]));
    }
    return metrics;
  };

  // Accumulates every processor's ticks for CPU_Summary. It stays zero when no processor has two
  // readings, as on the first cycle.
  std::array<std::uint64_t, METRIC_INDEX_SIZE> sums{};
  std::size_t processor = 0;
  for (auto&& [previous, current] : Common::Container::Zip(m_previousData, m_currentData)) {
    // Zip yields no position, so the processor number is counted separately for the resource name.
    const std::size_t index = processor++;
    if (previous.empty() || previous.size() != current.size()) {
      continue;
    }
    // In the old format the tenth slot stays zero, and so does guestNice.
    std::array<std::uint64_t, NEW_FORMAT_COLUMNS> d{};
    for (std::size_t c = 0; c < current.size(); ++c) {
      // Each column's advance since the last reading, bounded by maxTicks through CounterAdvance.
      d[c] = CounterAdvance(previous[c], current[c], maxTicks);
    }
    const std::uint64_t guestNice = newFormat ? d[At(StatIndex::guest_nice)] : 0;

    std::array<std::uint64_t, METRIC_INDEX_SIZE> ticks{};
    // Busy counts every column but idle and wait. With advances user 50, nice 5, sys 20, irq 2,
    // softirq 3, idle 900, wait 10 and steal and guest 0, this gives Busy 80, System 25, Other 5
    // and Delta 990.
    ticks[At(MetricIndex::busy)] = d[At(StatIndex::user)] + d[At(StatIndex::nice)] + d[At(StatIndex::sys)] +
                                   d[At(StatIndex::irq)] + d[At(StatIndex::softirq)] + d[At(StatIndex::steal)] +
                                   d[At(StatIndex::guest)] + guestNice;
    ticks[At(MetricIndex::other)] =
        d[At(StatIndex::nice)] + d[At(StatIndex::steal)] + d[At(StatIndex::guest)] + guestNice;
    ticks[At(MetricIndex::user)] = d[At(StatIndex::user)];
    ticks[At(MetricIndex::system)] = d[At(StatIndex::sys)] + d[At(StatIndex::irq)] + d[At(StatIndex::softirq)];
    ticks[At(MetricIndex::idle)] = d[At(StatIndex::idle)];
    ticks[At(MetricIndex::wait)] = d[At(StatIndex::wait)];
    ticks[At(MetricIndex::steal)] = d[At(StatIndex::steal)];
    ticks[At(MetricIndex::guest)] = d[At(StatIndex::guest)];
    ticks[At(MetricIndex::nice)] = d[At(StatIndex::nice)];
    std::uint64_t delta = 0;
    // Delta is the advance of all columns together, the total ticks the processor spent in the
    // interval.
    for (std::size_t c = 0; c < current.size(); ++c) {
      delta += d[c];
    }
    ticks[At(MetricIndex::delta)] = delta;
    ticks[At(MetricIndex::guest_nice)] = guestNice;

    for (std::size_t i = 0; i < METRIC_INDEX_SIZE; ++i) {
      sums[i] += ticks[i];
    }

    // Per-processor records are made only with resource collection on. Their ticks still enter the
    // sums either way.
    if (m_collectResources) {
      std::string resource = "cpu" + std::to_string(index);
      AddKnownResource(resource);
      PropertyList properties;
      properties.reserve(2);
      properties.emplace_back("Resource", std::move(resource));
      properties.emplace_back("new_data", IsNewData());
      m_metrics.emplace_back(CollectionData("CPU_By_Processor", m_actualInterval, 0.0),
                             std::make_pair(makeMetrics(ticks), std::move(properties)));
    }
  }

  // With no total advance there is nothing to divide by, so no summary record is made. The call
  // still returns true with an empty list.
  if (sums[At(MetricIndex::delta)] != 0) {
    PropertyList properties;
    properties.emplace_back("new_data", IsNewData());
    m_metrics.emplace_back(CollectionData("CPU_Summary", m_actualInterval, 0.0),
                           std::make_pair(makeMetrics(sums), std::move(properties)));
  }
  return true;
}

}  // namespace System::Groups
