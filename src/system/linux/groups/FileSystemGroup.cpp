/*
 * Reports an inventory of mounted file systems each cycle. It reads process one's mount table
 * under the file-system prefix and decodes each entry. It then asks each mount's capacity through
 * deadline-bound queries that share the group's per-cycle state. One File_System_Inventory record
 * is appended per answered mount, then a trailing record with no metrics. BeginCycle must precede
 * the queries and EndCycle follow them; mount points gone from a readable table are forgotten as
 * known resources.
 */
#include "system/linux/groups/FileSystemGroup.h"

#include <cstdint>
#include <limits>
#include <unordered_set>
#include <utility>

#include "common/utils/Clock.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/MountIdentities.h"
#include "system/linux/proc/ProcMounts.h"
#include "system/linux/utility/FileSystemCapacity.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;
using System::Proc::DecodeMountField;
using System::Proc::MountIdentities;
using System::Utility::AskCapacity;

namespace {
const char* const RECORD_NAME = "File_System_Inventory";
}  // namespace

FileSystemGroup::FileSystemGroup(time_duration interval, const std::string& groupName, const std::string& streamTopic,
                                 bool collectResources)
    : MetricGroup(interval, groupName, streamTopic, collectResources) {}

FileSystemGroup::~FileSystemGroup() = default;

void FileSystemGroup::GatherStatistics() {
  m_metrics.clear();
  m_capacityQueries.BeginCycle();
  const std::string prefix = System::getFSPrefix();
  const MountIdentities identities = MountIdentities::OfProcessOne(prefix);
  const System::Proc::ProcMounts mounts(prefix + "/proc/1/mounts");

  const ptime now = Common::Utils::Clock::UtcNow();
  // Zero on the first cycle, otherwise the time since the previous one; two cycles 300 seconds
  // apart give 300 seconds, carried by every record of the cycle.
  const time_duration interval = m_lastRead.is_not_a_date_time() ? time_duration(0, 0, 0) : now - m_lastRead;
  m_lastRead = now;

  std::unordered_set<std::string> mounted;
  for (const auto& [rawDevice, rawMountPoint, rawType] : mounts) {
    // Decoded before the query: "/srv/my\040data" names no directory.
    std::string mountPoint = DecodeMountField(rawMountPoint);
    // Inserted before the capacity query, so a mount whose query fails or runs past its deadline
    // still counts as mounted and keeps its known resource.
    mounted.insert(mountPoint);
    std::string device = DecodeMountField(rawDevice);
    std::string type = DecodeMountField(rawType);
    const System::Utility::CapacityAnswer answer =
        AskCapacity(m_capacityQueries, identities, prefix, device, mountPoint);
    if (answer.status != System::Utility::CapacityAnswer::Status::ANSWERED) {
      continue;
    }
    const struct statvfs& capacity = answer.record;
    const std::uint64_t blockSize = capacity.f_bsize;
    const std::uint64_t blocks = capacity.f_blocks;
    std::uint64_t size = 0;
    // Example: a block size of 4096 with 2^60 blocks would need 2^72 bytes, so the size saturates
    // at the largest 64-bit value.
    if (__builtin_mul_overflow(blockSize, blocks, &size)) {
      // Absurd counts must not wrap round to a small size.
      size = std::numeric_limits<std::uint64_t>::max();
    }
    MetricList metrics;
    metrics.reserve(4);
    metrics.emplace_back("Block_Size", blockSize);
    metrics.emplace_back("Total_Blocks", blocks);
    metrics.emplace_back("Total_Files", static_cast<std::uint64_t>(capacity.f_files));
    metrics.emplace_back("Total_Size", size);

    // Registered before the move below empties mountPoint.
    AddKnownResource(mountPoint);
    PropertyList properties;
    properties.reserve(4);
    properties.emplace_back("Resource", std::move(mountPoint));
    properties.emplace_back("Mount_Device", std::move(device));
    properties.emplace_back("Type", std::move(type));
    properties.emplace_back("new_data", IsNewData());
    m_metrics.emplace_back(CollectionData(RECORD_NAME, interval, 0.0),
                           std::make_pair(std::move(metrics), std::move(properties)));
  }

  PropertyList trailer;
  trailer.emplace_back("new_data", IsNewData());
  // Appended even when no mount answered or the table was unreadable, so every cycle sends at
  // least this record.
  m_metrics.emplace_back(CollectionData(RECORD_NAME, interval, 0.0), std::make_pair(MetricList{}, std::move(trailer)));

  // Mount points no longer listed are forgotten, so that one mounted again
  // is new again. A table that could not be read says nothing about them.
  if (mounts.IsRead()) {
    ForgetKnownResources([&mounted](const std::string& mountPoint) { return mounted.count(mountPoint) == 0; });
  }
  m_capacityQueries.EndCycle(mounts.IsRead());
}

bool FileSystemGroup::DoCalculations() {
  // Nothing is differenced, so every cycle, the first included, is ready to send.
  return true;
}

}  // namespace System::Groups
