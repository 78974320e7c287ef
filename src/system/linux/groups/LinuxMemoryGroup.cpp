/*
 * Turns /proc/meminfo and /proc/vmstat into one "Memory" record per cycle. GatherStatistics clears
 * the last cycle's output, converts the meminfo figures to byte metrics, reads the pgpgin and
 * pgpgout counters into m_diffMetrics and stamps the read time. DoCalculations must follow it. It
 * differences those counters against the last vmstat reading that held any, appends Pages_In and
 * Pages_Out, and packs every metric gathered into the record. A failure in either file is logged
 * and cuts short only its own part, so the record can carry meminfo or paging figures alone.
 */
#include "system/linux/groups/LinuxMemoryGroup.h"

#include <exception>
#include <utility>

#include "common/Math/Math.h"
#include "common/logging/Log.h"
#include "common/metrics/Diff.h"
#include "common/utils/Clock.h"
#include "system/linux/FileSystemPrefix.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Logging::Log;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

namespace {

// Each meminfo figure is multiplied by this to report bytes, so MemTotal 2048 becomes 2097152.
constexpr std::uint64_t KIB = 1024;
// The two vmstat counters read each cycle, pgpgin and pgpgout, at the positions DiffStatIndex
// names.
constexpr std::size_t PAGE_COUNTERS = 2;

// Returns the unscaled number under key; any exception from the lookup or the parse reaches the
// catch in CollectMeminfoSnapshot.
std::uint64_t Kibibytes(const Common::KeyValueFileReader& reader, const std::string& key) {
  return Common::Math::StringToUint64(reader.GetValue(key));
}

// A free figure above its total (a meminfo written while the figures moved,
// or a broken one) means nothing is in use; the plain unsigned difference
// would report about 1.8e19 bytes.
std::uint64_t UsedBytes(std::uint64_t total, std::uint64_t free) {
  // For example, total 1000 and free 300 give 700, while total 1000 and free 1200 give 0.
  return free > total ? 0 : total - free;
}

}  // namespace

// m_lastRead default-constructs to not-a-date-time, which marks the first cycle in
// GatherStatistics.
LinuxMemoryGroup::LinuxMemoryGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                                   bool collectResources)
    : MetricGroup(interval, groupName, streamTopic, collectResources),
      m_memInfo(System::getFSPrefix() + "/proc/meminfo"),
      m_vmstat(System::getFSPrefix() + "/proc/vmstat"),
      m_actualInterval(0, 0, 0) {}

LinuxMemoryGroup::~LinuxMemoryGroup() = default;

void LinuxMemoryGroup::GatherStatistics() {
  m_metrics.clear();
  m_streamableMetrics.clear();
  CollectMeminfoSnapshot();
  CollectVmstatSnapshot();

  const ptime now = Common::Utils::Clock::UtcNow();
  // The first cycle reports a zero interval, and later ones the time since the previous read, such
  // as 60 s for reads 60 s apart.
  m_actualInterval = m_lastRead.is_not_a_date_time() ? time_duration(0, 0, 0) : now - m_lastRead;
  m_lastRead = now;
}

void LinuxMemoryGroup::CollectMeminfoSnapshot() {
  // Read sits outside the try, so whatever it throws is not caught here.
  m_memInfo.Read();
  try {
    // All six figures are read before any metric is added, so a missing one among them adds no
    // meminfo metric at all.
    const std::uint64_t memTotal = Kibibytes(m_memInfo, "MemTotal");
    const std::uint64_t memFree = Kibibytes(m_memInfo, "MemFree");
    const std::uint64_t swapTotal = Kibibytes(m_memInfo, "SwapTotal");
    const std::uint64_t swapFree = Kibibytes(m_memInfo, "SwapFree");
    const std::uint64_t buffers = Kibibytes(m_memInfo, "Buffers");
    const std::uint64_t cached = Kibibytes(m_memInfo, "Cached");

    m_streamableMetrics.emplace_back("Swap_Free", swapFree * KIB);
    m_streamableMetrics.emplace_back("Swap_Used", UsedBytes(swapTotal * KIB, swapFree * KIB));
    m_streamableMetrics.emplace_back("Buffers", buffers * KIB);
    m_streamableMetrics.emplace_back("Cache", cached * KIB);

    std::uint64_t realFree = 0;
    if (m_memInfo.ContainsKey("MemAvailable")) {
      realFree = Kibibytes(m_memInfo, "MemAvailable") * KIB;
    } else {
      // Without MemAvailable the estimate sums free, buffers and cache, so 100, 50 and 200 KiB
      // give 358400 bytes.
      realFree = (memFree + buffers + cached) * KIB;
    }
    m_streamableMetrics.emplace_back("Real_Free", realFree);
    m_streamableMetrics.emplace_back("Real_Used", UsedBytes(memTotal * KIB, realFree));
  } catch (const std::exception& e) {
    // Metrics added before the failure stay in the list and still go into the record.
    Log::Get()(Common::Logging::error) << "Unable to retrieve fields from file: " << m_memInfo.GetFilename()
                                       << ". Reason: " << e.what();
  }
}

void LinuxMemoryGroup::CollectVmstatSnapshot() {
  // Cleared first so that a failed reading leaves no counters and DoCalculations keeps the older
  // base.
  m_diffMetrics.clear();
  try {
    m_vmstat.ReadFile();
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Unable to read file: " << m_vmstat.GetFilename() << ". Reason: " << e.what();
    return;
  }
  try {
    // If pgpgin parses but pgpgout does not, one value remains. That reading reports no pages and
    // still becomes the base, so the next cycle reports none either.
    m_diffMetrics.push_back(m_vmstat.getKBValueInBytes("pgpgin"));
    m_diffMetrics.push_back(m_vmstat.getKBValueInBytes("pgpgout"));
  } catch (const std::exception& e) {
    Log::Get()(Common::Logging::error) << "Unable to parse vmstat values. Reason: " << e.what();
  }
}

bool LinuxMemoryGroup::DoCalculations() {
  time_duration interval = m_actualInterval;
  // Both readings must hold both counters: two readings that each lack
  // "pgpgout" have equal lengths but no second difference to report.
  if (m_diffMetrics.size() == PAGE_COUNTERS && m_previousDiffMetrics.size() == PAGE_COUNTERS) {
    const auto d = Common::Metrics::Diff::ComputeDiffRollover(m_previousDiffMetrics, m_diffMetrics);
    m_streamableMetrics.emplace_back("Pages_In", d[static_cast<std::size_t>(DiffStatIndex::pagesIn)]);
    m_streamableMetrics.emplace_back("Pages_Out", d[static_cast<std::size_t>(DiffStatIndex::pagesOut)]);
    // The record then spans the time since the base reading. After one failed vmstat read in 60 s
    // cycles, both the pages and the interval cover 120 s.
    interval = m_lastRead - m_previousDiffRead;
  }
  if (!m_diffMetrics.empty()) {
    // Only a reading with counters becomes the base; the moved-from vector is cleared so it is
    // certainly empty.
    m_previousDiffMetrics = std::move(m_diffMetrics);
    m_diffMetrics.clear();
    m_previousDiffRead = m_lastRead;
  }

  // With nothing gathered no record is made, and DoCalculations returns false.
  if (!m_streamableMetrics.empty()) {
    PropertyList properties;
    properties.emplace_back("new_data", IsNewData());
    m_metrics.emplace_back(CollectionData("Memory", interval, 0.0),
                           std::make_pair(MetricList(m_streamableMetrics), std::move(properties)));
  }
  return !m_metrics.empty();
}

}  // namespace System::Groups
