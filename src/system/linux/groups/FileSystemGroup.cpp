#include "system/linux/groups/FileSystemGroup.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/utils/Clock.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcMountInfo.h"
#include "system/linux/proc/ProcMounts.h"
#include "system/linux/utility/FileSystemCapacity.h"

namespace System::Groups {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;
using Common::Metrics::CollectionData;
using Common::Metrics::MetricList;
using Common::Metrics::PropertyList;

namespace {
const char* const RECORD_NAME = "File_System_Inventory";
}  // namespace

std::string DecodeMountField(const std::string& field) {
  static constexpr std::pair<const char*, char> ESCAPES[] = {{"040", ' '}, {"011", '\t'}, {"012", '\n'}, {"134", '\\'}};
  std::string decoded;
  decoded.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      bool replaced = false;
      for (const auto& [digits, character] : ESCAPES) {
        if (field.compare(i + 1, 3, digits) == 0) {
          decoded.push_back(character);
          i += 3;
          replaced = true;
          break;
        }
      }
      if (replaced) {
        continue;
      }
    }
    decoded.push_back(field[i]);
  }
  return decoded;
}

namespace {

using MountInfoEntry = System::Proc::ProcMountInfo::Entry;

// The mount on top of the mounts listed at one directory, when they form one
// stack: each lies on the one it names as its parent, and statvfs reaches the
// one that no other mount there lies on. The order of the table says nothing
// about it, as "mount --move" leaves a mount where the table listed it.
// Mounts that form no one stack leave the table silent on which one statvfs
// reaches: two tops (a stack whose parent directory was mounted over, and a
// later one mounted there beside it), a loop or a mount ID listed twice (a
// table read while mounts changed, the kernel handing out freed IDs again).
// A guess there could hold every entry at the directory on the query of a
// mount that hangs, so there is none.
std::optional<MountIdentities::Mount> TopOfStack(const std::vector<const MountInfoEntry*>& listed) {
  std::map<std::uint64_t, const MountInfoEntry*> byId;
  for (const auto* entry : listed) {
    if (!byId.emplace(entry->mountId, entry).second) {
      return std::nullopt;
    }
  }
  // The root of the namespace names itself: it lies on nothing listed here.
  const auto below = [&byId](const MountInfoEntry& entry) -> const MountInfoEntry* {
    const auto found = entry.parentId == entry.mountId ? byId.end() : byId.find(entry.parentId);
    return found == byId.end() ? nullptr : found->second;
  };
  std::set<std::uint64_t> lainOn;
  for (const auto* entry : listed) {
    if (const auto* under = below(*entry)) {
      lainOn.insert(under->mountId);
    }
  }
  const MountInfoEntry* top = nullptr;
  for (const auto* entry : listed) {
    if (lainOn.count(entry->mountId) == 0) {
      if (top != nullptr) {
        return std::nullopt;
      }
      top = entry;
    }
  }
  // Down from the top, every mount listed there once: no fork, no loop.
  std::size_t reached = 0;
  for (const auto* entry = top; entry != nullptr && reached <= listed.size(); entry = below(*entry)) {
    ++reached;
  }
  if (top == nullptr || reached != listed.size()) {
    return std::nullopt;
  }
  return MountIdentities::Mount{DecodeMountField(top->source), top->mountId};
}

std::map<std::string, MountIdentities::Mount> OnTopOf(const System::Proc::ProcMountInfo& info) {
  std::map<std::string, std::vector<const MountInfoEntry*>> stacks;
  for (const auto& entry : info.Entries()) {
    stacks[DecodeMountField(entry.mountPoint)].push_back(&entry);
  }
  std::map<std::string, MountIdentities::Mount> onTop;
  for (const auto& [directory, stack] : stacks) {
    if (auto top = TopOfStack(stack)) {
      onTop.emplace(directory, std::move(*top));
    }
  }
  return onTop;
}

}  // namespace

MountIdentities MountIdentities::FromText(const std::string& mountInfo) {
  MountIdentities identities;
  identities.m_onTop = OnTopOf(System::Proc::ProcMountInfo::FromText(mountInfo));
  return identities;
}

MountIdentities MountIdentities::OfProcessOne(const std::string& prefix) {
  MountIdentities identities;
  identities.m_onTop = OnTopOf(System::Proc::ProcMountInfo(prefix + "/proc/1/mountinfo"));
  return identities;
}

std::optional<MountIdentities::Mount> MountIdentities::OnTop(const std::string& directory) const {
  const auto found = m_onTop.find(directory);
  if (found == m_onTop.end()) {
    return std::nullopt;
  }
  return found->second;
}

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
  const time_duration interval = m_lastRead.is_not_a_date_time() ? time_duration(0, 0, 0) : now - m_lastRead;
  m_lastRead = now;

  std::unordered_set<std::string> mounted;
  for (const auto& [rawDevice, rawMountPoint, rawType] : mounts) {
    // Decoded before the query: "/srv/my\040data" names no directory.
    std::string mountPoint = DecodeMountField(rawMountPoint);
    mounted.insert(mountPoint);
    std::string device = DecodeMountField(rawDevice);
    std::string type = DecodeMountField(rawType);
    const auto onTop = identities.OnTop(mountPoint);
    const System::Utility::CapacityAnswer answer =
        onTop ? m_capacityQueries.Ask(onTop->device, prefix + mountPoint, onTop->mountId)
              : m_capacityQueries.Ask(device, prefix + mountPoint, std::nullopt);
    if (answer.status != System::Utility::CapacityAnswer::Status::ANSWERED) {
      continue;
    }
    const struct statvfs& capacity = answer.record;
    const std::uint64_t blockSize = capacity.f_bsize;
    const std::uint64_t blocks = capacity.f_blocks;
    std::uint64_t size = 0;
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
  m_metrics.emplace_back(CollectionData(RECORD_NAME, interval, 0.0), std::make_pair(MetricList{}, std::move(trailer)));

  // Mount points no longer listed are forgotten, so that one mounted again
  // is new again. A table that could not be read says nothing about them.
  if (mounts.IsRead()) {
    ForgetKnownResources([&mounted](const std::string& mountPoint) { return mounted.count(mountPoint) == 0; });
  }
  m_capacityQueries.EndCycle(mounts.IsRead());
}

bool FileSystemGroup::DoCalculations() {
  return true;
}

}  // namespace System::Groups
