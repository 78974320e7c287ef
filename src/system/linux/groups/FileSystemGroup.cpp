#include "system/linux/groups/FileSystemGroup.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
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

// One stack of mounts at a directory, each lying on the one below it.
struct Stack {
  const MountInfoEntry* top = nullptr;
  const MountInfoEntry* bottom = nullptr;
};

// The stacks that the mounts listed at one directory form: each lies on the
// one it names as its parent there, and the top of a stack is the one that
// no other mount there lies on. The order of the table says nothing about
// it, as "mount --move" leaves a mount where the table listed it. Two mounts
// lying on one give two stacks down to the same bottom. None when they form
// no stacks: a mount ID listed twice there or a loop (a table read while
// mounts changed, the kernel handing out freed IDs again).
std::optional<std::vector<Stack>> StacksAt(const std::vector<const MountInfoEntry*>& listed) {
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
  // Each mount's bottom is remembered once found, so that the mounts lying
  // on one mount (a table read while mounts changed can list many) do not
  // each walk the stack below it again.
  std::map<std::uint64_t, const MountInfoEntry*> bottoms;
  std::vector<const MountInfoEntry*> walked;
  for (const auto* entry : listed) {
    walked.clear();
    const MountInfoEntry* bottom = nullptr;
    for (const auto* under = entry; under != nullptr; under = below(*under)) {
      const auto known = bottoms.find(under->mountId);
      if (known != bottoms.end()) {
        bottom = known->second;
        break;
      }
      if (walked.size() == listed.size()) {
        // More mounts than are listed here: one came round again.
        return std::nullopt;
      }
      walked.push_back(under);
      bottom = under;
    }
    for (const auto* on : walked) {
      bottoms.emplace(on->mountId, bottom);
    }
  }
  std::set<std::uint64_t> lainOn;
  for (const auto* entry : listed) {
    if (const auto* under = below(*entry)) {
      lainOn.insert(under->mountId);
    }
  }
  std::vector<Stack> stacks;
  for (const auto* entry : listed) {
    if (lainOn.count(entry->mountId) == 0) {
      stacks.push_back(Stack{entry, bottoms.at(entry->mountId)});
    }
  }
  return stacks;
}

// The mounts listed at one directory and the one statvfs reaches there.
struct Listing {
  std::vector<const MountInfoEntry*> listed;
  // Null where the table cannot say.
  const MountInfoEntry* reached = nullptr;
};
using Listings = std::map<std::string, Listing, std::less<>>;

// The deepest directory above the given one that the table lists; null at
// "/", and where none above is listed.
const Listing* ListedAbove(const Listings& listings, std::string_view directory) {
  while (directory.size() > 1) {
    const auto slash = directory.rfind('/');
    if (slash == std::string_view::npos) {
      return nullptr;
    }
    directory = slash == 0 ? std::string_view("/") : directory.substr(0, slash);
    const auto found = listings.find(directory);
    if (found != listings.end()) {
      return &found->second;
    }
  }
  return nullptr;
}

// The mount that statvfs reaches at each directory of one mountinfo table,
// as path resolution finds it: from the mount reached at the deepest
// directory above that the table lists, into the one stack at the directory
// that lies on that mount, and to its top. Mounts that lie on another mount
// are hidden there, whatever is reached at their parent's own directory: a
// mount made at the directory before the directory above was mounted over,
// or a copy that mount propagation made on the mount under a bind of a
// directory onto itself. Where no stack lies on the mount above, statvfs
// reaches that mount itself, in a directory of its own. Only at "/", or
// where nothing above is listed, is there no mount above: the stack reached
// there lies on nothing listed. A directory about which the table cannot
// say leaves every directory below it unsaid too.
Listings ReachedAt(const System::Proc::ProcMountInfo& info) {
  Listings listings;
  // What lies on a mount whose ID is listed twice cannot be told.
  std::map<std::uint64_t, std::size_t> listedTimes;
  for (const auto& entry : info.Entries()) {
    listings[DecodeMountField(entry.mountPoint)].listed.push_back(&entry);
    ++listedTimes[entry.mountId];
  }
  // A directory sorts after every directory above it ("/srv" before
  // "/srv/data"), so in the map's order the mount reached above is known,
  // without recursion however deep the mounts are nested.
  for (auto& [directory, listing] : listings) {
    const auto stacks = StacksAt(listing.listed);
    if (!stacks) {
      continue;
    }
    const Listing* above = ListedAbove(listings, directory);
    const MountInfoEntry* onto = above != nullptr ? above->reached : nullptr;
    if (above != nullptr && (onto == nullptr || listedTimes.at(onto->mountId) != 1)) {
      continue;
    }
    const auto liesOnWhatIsReached = [&](const MountInfoEntry& bottom) {
      if (above != nullptr) {
        return bottom.parentId == onto->mountId;
      }
      return bottom.parentId == bottom.mountId || listedTimes.count(bottom.parentId) == 0;
    };
    const MountInfoEntry* reached = nullptr;
    bool several = false;
    for (const Stack& stack : *stacks) {
      if (liesOnWhatIsReached(*stack.bottom)) {
        several = reached != nullptr;
        if (several) {
          break;
        }
        reached = stack.top;
      }
    }
    if (several) {
      continue;
    }
    listing.reached = reached != nullptr ? reached : onto;
  }
  return listings;
}

}  // namespace

MountIdentities MountIdentities::Of(const System::Proc::ProcMountInfo& info) {
  MountIdentities identities;
  for (const auto& [directory, listing] : ReachedAt(info)) {
    Listed& listed = identities.m_directories[directory];
    if (listing.reached != nullptr) {
      listed.reached = Mount{DecodeMountField(listing.reached->source), listing.reached->mountId};
    }
    for (const auto* entry : listing.listed) {
      listed.ids.push_back(entry->mountId);
    }
    std::sort(listed.ids.begin(), listed.ids.end());
    if (listed.reached) {
      listed.key = {listed.reached->device, listed.reached->mountId};
    } else {
      // Any change of the mounts listed there makes a new query, which the
      // entries there still share. No device text holds a NUL: this key is
      // never an entry's own.
      listed.key.device.assign(1, '\0');
      listed.key.device += "mounts ";
      const char* separator = "";
      for (const std::uint64_t id : listed.ids) {
        listed.key.device += separator;
        listed.key.device += std::to_string(id);
        separator = ",";
      }
    }
  }
  return identities;
}

MountIdentities MountIdentities::FromText(const std::string& mountInfo) {
  return Of(System::Proc::ProcMountInfo::FromText(mountInfo));
}

MountIdentities MountIdentities::OfProcessOne(const std::string& prefix) {
  return Of(System::Proc::ProcMountInfo(prefix + "/proc/1/mountinfo"));
}

std::optional<MountIdentities::Mount> MountIdentities::OnTop(const std::string& directory) const {
  const auto found = m_directories.find(directory);
  if (found == m_directories.end()) {
    return std::nullopt;
  }
  return found->second.reached;
}

bool MountIdentities::Lists(const std::string& directory) const {
  return m_directories.count(directory) != 0;
}

std::vector<std::uint64_t> MountIdentities::ListedIds(const std::string& directory) const {
  const auto found = m_directories.find(directory);
  return found == m_directories.end() ? std::vector<std::uint64_t>{} : found->second.ids;
}

const MountIdentities::QueryKey* MountIdentities::KeyOf(const std::string& directory) const {
  const auto found = m_directories.find(directory);
  return found == m_directories.end() ? nullptr : &found->second.key;
}

System::Utility::CapacityAnswer AskCapacity(System::Utility::CapacityQueries& queries,
                                            const MountIdentities& identities, const std::string& prefix,
                                            const std::string& device, const std::string& directory) {
  const std::string path = prefix + directory;
  if (const auto* key = identities.KeyOf(directory)) {
    return queries.Ask(key->device, path, key->mountId);
  }
  return queries.Ask(device, path, std::nullopt);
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
    const System::Utility::CapacityAnswer answer =
        AskCapacity(m_capacityQueries, identities, prefix, device, mountPoint);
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
