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
  std::set<std::uint64_t> lainOn;
  for (const auto* entry : listed) {
    if (const auto* under = below(*entry)) {
      lainOn.insert(under->mountId);
    }
  }
  std::vector<Stack> stacks;
  std::set<std::uint64_t> reached;
  for (const auto* entry : listed) {
    if (lainOn.count(entry->mountId) != 0) {
      continue;
    }
    Stack stack{entry, entry};
    std::size_t steps = 0;
    for (const auto* under = entry; under != nullptr; under = below(*under)) {
      if (++steps > listed.size()) {
        return std::nullopt;
      }
      reached.insert(under->mountId);
      stack.bottom = under;
    }
    stacks.push_back(stack);
  }
  // A mount that no top leads down to lies in a loop.
  if (reached.size() != listed.size()) {
    return std::nullopt;
  }
  return stacks;
}

// The mount that statvfs reaches at each directory of one mountinfo table.
// Path resolution walks into the mount reached at each directory on the
// way, and from it into what is mounted on it at the next one. So where the
// mounts at a directory form several stacks (a stack whose parent directory
// was mounted over, and a later one mounted there on the new mount), the one
// reached is the stack whose lowest mount lies on the mount reached at that
// parent's directory, found the same way; the root of the namespace names
// itself or a parent that the table does not list. A directory with one
// stack gets its top without looking further: whatever that stack lies on,
// it names one query for every entry there. Each directory is worked out
// once per table, without recursion, however deep the mounts are nested; a
// chain of parents that comes back to a directory still being worked out (a
// table read while mounts changed) leaves the directories on it unsaid.
class ReachedMounts {
 public:
  explicit ReachedMounts(const System::Proc::ProcMountInfo& info) {
    for (const auto& entry : info.Entries()) {
      m_directories[DecodeMountField(entry.mountPoint)].listed.push_back(&entry);
      const auto [found, added] = m_byId.emplace(entry.mountId, &entry);
      if (!added) {
        // Listed twice: which one a mount lies on cannot be told.
        found->second = nullptr;
      }
    }
    for (auto& [directory, state] : m_directories) {
      state.stacks = StacksAt(state.listed);
    }
  }

  std::map<std::string, std::optional<MountIdentities::Mount>> All() {
    std::map<std::string, std::optional<MountIdentities::Mount>> reached;
    for (auto& [directory, state] : m_directories) {
      Resolve(state);
      if (state.reached != nullptr) {
        reached.emplace(directory,
                        MountIdentities::Mount{DecodeMountField(state.reached->source), state.reached->mountId});
      } else {
        reached.emplace(directory, std::nullopt);
      }
    }
    return reached;
  }

 private:
  enum class Progress { NEW, WAITING, DONE };
  struct Directory {
    std::vector<const MountInfoEntry*> listed;
    std::optional<std::vector<Stack>> stacks;
    Progress progress = Progress::NEW;
    // The mount reached there; null where the table cannot say.
    const MountInfoEntry* reached = nullptr;
  };
  // What a stack's lowest mount lies on, beyond its own directory.
  struct Parent {
    bool root = false;                      // itself or nothing listed: the root of the namespace
    const MountInfoEntry* mount = nullptr;  // null (and not root): listed twice
    Directory* directory = nullptr;
  };

  Parent ParentOf(const MountInfoEntry& bottom) {
    Parent parent;
    if (bottom.parentId == bottom.mountId) {
      parent.root = true;
      return parent;
    }
    const auto found = m_byId.find(bottom.parentId);
    if (found == m_byId.end()) {
      parent.root = true;
      return parent;
    }
    parent.mount = found->second;
    if (parent.mount != nullptr) {
      parent.directory = &m_directories.at(DecodeMountField(parent.mount->mountPoint));
    }
    return parent;
  }

  // Only a directory with several stacks depends on others.
  bool DependsOnOthers(const Directory& directory) const { return directory.stacks && directory.stacks->size() > 1; }

  // Works the directory out after every directory it depends on, on a list
  // of its own rather than the call stack.
  void Resolve(Directory& start) {
    std::vector<Directory*> pending{&start};
    while (!pending.empty()) {
      Directory& directory = *pending.back();
      if (directory.progress == Progress::DONE) {
        pending.pop_back();
        continue;
      }
      if (directory.progress == Progress::NEW) {
        directory.progress = Progress::WAITING;
        bool waiting = false;
        if (DependsOnOthers(directory)) {
          for (const Stack& stack : *directory.stacks) {
            const Parent parent = ParentOf(*stack.bottom);
            if (parent.directory != nullptr && parent.directory->progress == Progress::NEW) {
              pending.push_back(parent.directory);
              waiting = true;
            }
          }
        }
        if (waiting) {
          continue;
        }
      }
      directory.reached = Decide(directory);
      directory.progress = Progress::DONE;
      pending.pop_back();
    }
  }

  // Once every directory it depends on is done, or is itself still waiting
  // for this one (parents that lead round).
  const MountInfoEntry* Decide(const Directory& directory) {
    if (!directory.stacks || directory.stacks->empty()) {
      return nullptr;
    }
    if (!DependsOnOthers(directory)) {
      return directory.stacks->front().top;
    }
    const MountInfoEntry* reached = nullptr;
    for (const Stack& stack : *directory.stacks) {
      const Parent parent = ParentOf(*stack.bottom);
      bool onReached = parent.root;
      if (!parent.root) {
        if (parent.mount == nullptr || parent.directory->progress != Progress::DONE ||
            parent.directory->reached == nullptr) {
          // Which stack is reached cannot be told if this one might be.
          return nullptr;
        }
        onReached = parent.directory->reached == parent.mount;
      }
      if (onReached) {
        if (reached != nullptr) {
          return nullptr;
        }
        reached = stack.top;
      }
    }
    return reached;
  }

  std::map<std::string, Directory> m_directories;
  // Null for an ID listed more than once.
  std::map<std::uint64_t, const MountInfoEntry*> m_byId;
};

std::map<std::string, std::optional<MountIdentities::Mount>> OnTopOf(const System::Proc::ProcMountInfo& info) {
  return ReachedMounts(info).All();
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

bool MountIdentities::Lists(const std::string& directory) const {
  return m_onTop.count(directory) != 0;
}

System::Utility::CapacityAnswer AskCapacity(System::Utility::CapacityQueries& queries,
                                            const MountIdentities& identities, const std::string& prefix,
                                            const std::string& device, const std::string& directory) {
  const std::string path = prefix + directory;
  if (const auto onTop = identities.OnTop(directory)) {
    return queries.Ask(onTop->device, path, onTop->mountId);
  }
  if (identities.Lists(directory)) {
    return queries.Ask(std::string(), path, std::nullopt);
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
