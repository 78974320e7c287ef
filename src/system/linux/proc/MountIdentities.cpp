#include "system/linux/proc/MountIdentities.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "system/linux/proc/ProcMountInfo.h"

namespace System::Proc {

std::string DecodeMountField(const std::string& field) {
  static constexpr std::pair<const char*, char> ESCAPES[] = {{"040", ' '}, {"011", '\t'}, {"012", '\n'}, {"134", '\\'}};
  // Copied in stretches between escapes: a directory can be 160 KB long.
  std::size_t at = field.find('\\');
  if (at == std::string::npos) {
    return field;
  }
  std::string decoded;
  decoded.reserve(field.size());
  std::size_t copied = 0;
  for (; at != std::string::npos && at + 3 < field.size(); at = field.find('\\', at + 1)) {
    for (const auto& [digits, character] : ESCAPES) {
      if (field.compare(at + 1, 3, digits) == 0) {
        decoded.append(field, copied, at - copied);
        decoded.push_back(character);
        copied = at + 4;
        at += 3;
        break;
      }
    }
  }
  decoded.append(field, copied);
  return decoded;
}

namespace {

using MountInfoEntry = ProcMountInfo::Entry;

// How far two paths that are known to agree up to `from` agree. A directory
// deep down a tree of directories is 160 KB long and shares nearly all of it
// with its neighbours, so equal stretches are passed a block at a time.
std::size_t SharedLength(std::string_view a, std::string_view b, std::size_t from) {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t at = from;
  constexpr std::size_t BLOCK = 512;
  while (at + BLOCK <= common && std::memcmp(a.data() + at, b.data() + at, BLOCK) == 0) {
    at += BLOCK;
  }
  for (; at + sizeof(std::uint64_t) <= common; at += sizeof(std::uint64_t)) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + at, sizeof x);
    std::memcpy(&y, b.data() + at, sizeof y);
    if (x != y) {
      const std::uint64_t differ = x ^ y;
      if constexpr (std::endian::native == std::endian::little) {
        return at + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
      } else {
        return at + static_cast<std::size_t>(std::countl_zero(differ)) / 8;
      }
    }
  }
  while (at < common && a[at] == b[at]) {
    ++at;
  }
  return at;
}

// A byte of a path in path order: byte by byte, with '/' below every other
// byte and the end of the path below that. A directory then comes after
// every directory above it, and every directory below it follows it at once:
// in plain byte order a sibling whose name goes on with a byte below '/'
// comes between ("/a", "/a b", "/a/b").
unsigned RankAt(std::string_view path, std::size_t at) {
  if (at >= path.size()) {
    return 0;
  }
  return path[at] == '/' ? 1U : static_cast<unsigned char>(path[at]) + 2U;
}

bool InPathOrder(std::string_view a, std::string_view b) {
  const std::size_t parted = SharedLength(a, b, 0);
  return RankAt(a, parted) < RankAt(b, parted);
}

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// Entries next to each other in the table at one directory (the copies
// that mount propagation makes are listed beside the mount they copy), as
// one item of a sorted run: `shared` is what its directory shares with the
// one before it in the run (0 for a run's first) and `rank` the rank of its
// byte there, which tells most pairs apart without reading either path.
struct Item {
  std::string_view directory;  // decoded
  std::size_t shared = 0;
  // The first entry's place in the table (no table has 2^32 entries: each
  // takes over a hundred bytes) and how many follow it; a longer row is
  // split, its items sorting next to each other.
  std::uint32_t first = 0;
  std::uint16_t count = 0;
  std::uint16_t rank = 0;
};

// Merges two sorted runs, from[lo, mid) and from[mid, hi), into to[lo, hi).
// Each head is known by what it shares with the last item placed and its
// rank there: two heads that share different lengths are told apart by
// those alone, two that share as much by their ranks there, and only where
// those are equal too are their paths read, from there on.
void Merge(const std::vector<Item>& from, std::size_t lo, std::size_t mid, std::size_t hi, std::vector<Item>& to) {
  std::size_t left = lo;
  std::size_t right = mid;
  std::size_t placed = lo;
  // The heads as they stand against the last item placed (none yet: a run's
  // first shares 0 with it).
  Item leftHead = from[left];
  Item rightHead = right < hi ? from[right] : Item{};
  while (left < mid && right < hi) {
    bool takeLeft = leftHead.shared > rightHead.shared;
    if (leftHead.shared == rightHead.shared) {
      if (leftHead.rank != rightHead.rank || leftHead.rank == 0) {
        // Equal paths keep their order: the entries at a directory stay in
        // the table's.
        takeLeft = leftHead.rank <= rightHead.rank;
      } else {
        const std::size_t parted = SharedLength(leftHead.directory, rightHead.directory, leftHead.shared + 1);
        const auto leftRank = static_cast<std::uint16_t>(RankAt(leftHead.directory, parted));
        const auto rightRank = static_cast<std::uint16_t>(RankAt(rightHead.directory, parted));
        takeLeft = leftRank <= rightRank;
        Item& loser = takeLeft ? rightHead : leftHead;
        loser.shared = parted;
        loser.rank = takeLeft ? rightRank : leftRank;
      }
    }
    if (takeLeft) {
      to[placed++] = leftHead;
      if (++left < mid) {
        leftHead = from[left];
      }
    } else {
      to[placed++] = rightHead;
      if (++right < hi) {
        rightHead = from[right];
      }
    }
  }
  const auto rest = [&](std::size_t head, std::size_t end, const Item& standing) {
    if (head < end) {
      to[placed++] = standing;
      std::copy(from.begin() + static_cast<std::ptrdiff_t>(head + 1), from.begin() + static_cast<std::ptrdiff_t>(end),
                to.begin() + static_cast<std::ptrdiff_t>(placed));
      placed += end - head - 1;
    }
  };
  rest(left, mid, leftHead);
  rest(right, hi, rightHead);
}

// The items in path order, those at one directory in the table's order,
// each with what it shares with the one before it. A merge sort that carries
// those lengths compares each stretch that many paths share about once, not
// once for each comparison that meets it: a directory deep down a tree is
// 160 KB long and shares nearly all of it with its neighbours.
void SortInPathOrder(std::vector<Item>& items) {
  const std::size_t count = items.size();
  for (Item& item : items) {
    item.shared = 0;
    item.rank = static_cast<std::uint16_t>(RankAt(item.directory, 0));
  }
  std::vector<Item> other(count);
  for (std::size_t width = 1; width < count; width *= 2) {
    for (std::size_t lo = 0; lo < count; lo += 2 * width) {
      Merge(items, lo, std::min(lo + width, count), std::min(lo + 2 * width, count), other);
    }
    items.swap(other);
  }
}

// A mount's identity, kept apart from the entries: those (four strings each)
// lie far apart in memory, and the walk goes through them in path order.
struct Identity {
  std::uint64_t mountId = 0;
  std::uint64_t parentId = 0;
};

// One stack of mounts at a directory, each lying on the one below it
// (places in the listing).
struct Stack {
  std::size_t top = 0;
  std::size_t bottom = 0;
};

// Kept from one directory to the next: most directories list one to three
// mounts, and a few allocations at each would cost more than the rest.
struct StackScratch {
  std::vector<std::pair<std::uint64_t, std::size_t>> byId;  // mount ID, place in the listing
  std::vector<std::size_t> bottoms;                         // by place in the listing; NONE until known
  std::vector<std::size_t> walked;
  std::vector<char> lainOn;
  std::vector<Stack> stacks;
};

// The stacks that the mounts listed at one directory form (into
// scratch.stacks): each lies on the one it names as its parent there, and
// the top of a stack is the one that no other mount there lies on. The
// order of the table says nothing about it, as "mount --move" leaves a mount
// where the table listed it. Two mounts lying on one give two stacks down to
// the same bottom. False when they form no stacks: a mount ID listed twice
// there or a loop (a table read while mounts changed, the kernel handing out
// freed IDs again).
bool StacksAt(std::span<const Identity> listed, StackScratch& scratch) {
  scratch.stacks.clear();
  if (listed.size() == 1) {
    scratch.stacks.push_back(Stack{0, 0});
    return true;
  }
  auto& byId = scratch.byId;
  byId.clear();
  for (std::size_t place = 0; place < listed.size(); ++place) {
    byId.emplace_back(listed[place].mountId, place);
  }
  std::sort(byId.begin(), byId.end());
  if (std::adjacent_find(byId.begin(), byId.end(), [](const auto& a, const auto& b) { return a.first == b.first; }) !=
      byId.end()) {
    return false;
  }
  // The root of the namespace names itself: it lies on nothing listed here.
  const auto below = [&](std::size_t place) {
    const Identity& on = listed[place];
    if (on.parentId == on.mountId) {
      return NONE;
    }
    const auto found = std::lower_bound(byId.begin(), byId.end(), std::make_pair(on.parentId, std::size_t{0}));
    return found != byId.end() && found->first == on.parentId ? found->second : NONE;
  };
  // Each mount's bottom is remembered once found, so that the mounts lying
  // on one mount (a table read while mounts changed can list many) do not
  // each walk the stack below it again.
  auto& bottoms = scratch.bottoms;
  bottoms.assign(listed.size(), NONE);
  auto& walked = scratch.walked;
  for (std::size_t place = 0; place < listed.size(); ++place) {
    walked.clear();
    std::size_t bottom = NONE;
    for (std::size_t under = place; under != NONE; under = below(under)) {
      if (bottoms[under] != NONE) {
        bottom = bottoms[under];
        break;
      }
      if (walked.size() == listed.size()) {
        // More mounts than are listed here: one came round again.
        return false;
      }
      walked.push_back(under);
      bottom = under;
    }
    for (const std::size_t on : walked) {
      bottoms[on] = bottom;
    }
  }
  auto& lainOn = scratch.lainOn;
  lainOn.assign(listed.size(), 0);
  for (std::size_t place = 0; place < listed.size(); ++place) {
    if (const std::size_t under = below(place); under != NONE) {
      lainOn[under] = 1;
    }
  }
  for (std::size_t place = 0; place < listed.size(); ++place) {
    if (lainOn[place] == 0) {
      scratch.stacks.push_back(Stack{place, bottoms[place]});
    }
  }
  return true;
}

// One directory the table lists: its entries, [first, end) in path order,
// and the mount statvfs reaches there.
struct Directory {
  std::string_view path;
  std::size_t first = 0;
  std::size_t end = 0;
  // What the path shares with the directory before it in path order.
  std::size_t shared = 0;
  // The mount's place in path order; NONE where the table cannot say.
  std::size_t reached = NONE;
};

// Whether `candidate`, a directory listed before `directory` in path order,
// lies above it as the walk up a path one component at a time finds it:
// "/srv" above "/srv/data", "/" above every other path that starts with '/',
// "/srv/" above nothing but "/srv//...". The candidate is either the
// directory just before (`previous`) or lies above that one, and `shared` is
// what that one and `directory` share. A directory above the previous one is
// a prefix of both where it is no longer than `shared`, and one shorter is
// followed by '/' in both; so only a candidate that ends just where the two
// part needs a byte of either path, which a walk in path order would find
// far off in memory.
bool LiesAbove(std::string_view candidate, bool previous, std::string_view directory, std::size_t shared) {
  if (candidate.empty() || candidate.size() > shared) {
    return false;
  }
  if (!previous && candidate.size() < shared) {
    return true;
  }
  if (candidate == "/") {
    return true;
  }
  return previous && candidate.size() < directory.size() && directory[candidate.size()] == '/';
}

// The entries in path order (their places in the table, and their
// identities) and the directories they list, in path order too.
struct Reached {
  std::vector<std::uint32_t> entries;
  std::vector<Identity> identities;
  std::vector<Directory> directories;
};

// The mount that statvfs reaches at each directory of one mountinfo table
// (its mount points decoded in place), as path resolution finds it: from the
// mount reached at the deepest directory above that the table lists, into
// the one stack at the directory that lies on that mount, and to its top.
// Mounts that lie on another mount are hidden there, whatever is reached at
// their parent's own directory: a mount made at the directory before the
// directory above was mounted over, or a copy that mount propagation made on
// the mount under a bind of a directory onto itself. Where no stack lies on
// the mount above, statvfs reaches that mount itself, in a directory of its
// own. Only at "/", or where nothing above is listed, is there no mount
// above: the stack reached there lies on nothing listed. A directory about
// which the table cannot say leaves every directory below it unsaid too.
Reached ReachedAt(std::vector<MountInfoEntry>& entries) {
  Reached table;
  std::vector<Identity> byEntry;
  byEntry.reserve(entries.size());
  std::vector<Item> items;
  items.reserve(entries.size());
  for (std::size_t at = 0; at < entries.size(); ++at) {
    MountInfoEntry& entry = entries[at];
    if (entry.mountPoint.find('\\') != std::string::npos) {
      entry.mountPoint = DecodeMountField(entry.mountPoint);
    }
    byEntry.push_back(Identity{entry.mountId, entry.parentId});
    // Lengths and last bytes first: a directory deep down a tree shares all
    // but its last component with the one listed before it.
    const std::string_view directory = entry.mountPoint;
    if (!items.empty() && items.back().count < std::numeric_limits<std::uint16_t>::max() &&
        items.back().directory.size() == directory.size() && !directory.empty() &&
        items.back().directory.back() == directory.back() && items.back().directory == directory) {
      ++items.back().count;
    } else {
      items.push_back(Item{directory, 0, static_cast<std::uint32_t>(at), 1, 0});
    }
  }
  SortInPathOrder(items);
  table.entries.reserve(entries.size());
  table.identities.reserve(entries.size());
  for (std::size_t at = 0; at < items.size(); ++at) {
    const Item& item = items[at];
    const std::size_t first = table.entries.size();
    for (std::uint32_t entry = item.first; entry < item.first + item.count; ++entry) {
      table.entries.push_back(entry);
      table.identities.push_back(byEntry[entry]);
    }
    if (at != 0 && item.shared == item.directory.size() &&
        item.directory.size() == table.directories.back().path.size()) {
      table.directories.back().end = table.entries.size();
    } else {
      table.directories.push_back(Directory{item.directory, first, table.entries.size(), item.shared, NONE});
    }
  }

  // What lies on a mount whose ID is listed twice cannot be told.
  std::vector<std::pair<std::uint64_t, std::size_t>> ids;  // mount ID, place in the table
  ids.reserve(byEntry.size());
  for (std::size_t at = 0; at < byEntry.size(); ++at) {
    ids.emplace_back(byEntry[at].mountId, at);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<char> listedOnce(byEntry.size(), 0);
  for (std::size_t at = 0; at < ids.size(); ++at) {
    if ((at == 0 || ids[at - 1].first != ids[at].first) &&
        (at + 1 == ids.size() || ids[at + 1].first != ids[at].first)) {
      listedOnce[ids[at].second] = 1;
    }
  }
  const auto isListed = [&ids](std::uint64_t mountId) {
    const auto found = std::lower_bound(ids.begin(), ids.end(), std::make_pair(mountId, std::size_t{0}));
    return found != ids.end() && found->first == mountId;
  };

  // A directory comes after every directory above it, and those below it
  // follow it at once: the directory before the current one and those
  // above that form a stack, and taking off the ones the current directory
  // does not lie below leaves those above it, the deepest on top. Each
  // directory goes on once and comes off at most once, so the walk costs
  // no more than the table's length, and the mount reached above is known
  // without recursion however deep the mounts are nested.
  const std::vector<Identity>& identities = table.identities;
  std::vector<const Directory*> above;
  StackScratch scratch;
  for (Directory& directory : table.directories) {
    const Directory* previous = above.empty() ? nullptr : above.back();
    while (!above.empty() &&
           !LiesAbove(above.back()->path, above.back() == previous, directory.path, directory.shared)) {
      above.pop_back();
    }
    const Directory* over = above.empty() ? nullptr : above.back();
    above.push_back(&directory);
    const std::span<const Identity> listed(identities.data() + directory.first, directory.end - directory.first);
    if (!StacksAt(listed, scratch)) {
      continue;
    }
    const std::size_t onto = over != nullptr ? over->reached : NONE;
    if (over != nullptr && (onto == NONE || listedOnce[table.entries[onto]] == 0)) {
      continue;
    }
    const auto liesOnWhatIsReached = [&](const Identity& bottom) {
      if (over != nullptr) {
        return bottom.parentId == identities[onto].mountId;
      }
      return bottom.parentId == bottom.mountId || !isListed(bottom.parentId);
    };
    std::size_t reached = NONE;
    bool several = false;
    for (const Stack& stack : scratch.stacks) {
      if (liesOnWhatIsReached(listed[stack.bottom])) {
        several = reached != NONE;
        if (several) {
          break;
        }
        reached = directory.first + stack.top;
      }
    }
    if (several) {
      continue;
    }
    directory.reached = reached != NONE ? reached : onto;
  }
  return table;
}

}  // namespace

MountIdentities MountIdentities::Of(ProcMountInfo&& info) {
  std::vector<MountInfoEntry> entries = std::move(info).TakeEntries();
  const Reached table = ReachedAt(entries);
  MountIdentities identities;
  identities.m_directories.reserve(table.directories.size());
  identities.m_ids.reserve(table.entries.size());
  // Each directory adds a key at most.
  identities.m_keys.reserve(table.directories.size());
  // By place in path order: the key of the mount there, once a directory
  // reaches it.
  constexpr std::uint32_t NO_KEY = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> keyOfMount(table.entries.size(), NO_KEY);
  const std::vector<Directory>& directories = table.directories;
  for (std::size_t at = 0; at < directories.size(); ++at) {
    const Directory& directory = directories[at];
    // The entries are reached in path order, far apart in memory: those a
    // few directories on are asked for ahead.
    if (at + 8 < directories.size()) {
      const Directory& ahead = directories[at + 8];
      __builtin_prefetch(&entries[table.entries[ahead.first]].mountPoint);
      if (ahead.reached != NONE) {
        __builtin_prefetch(&entries[table.entries[ahead.reached]].source);
      }
    }
    Listed listed;
    listed.firstId = static_cast<std::uint32_t>(identities.m_ids.size());
    listed.idCount = static_cast<std::uint32_t>(directory.end - directory.first);
    for (std::size_t item = directory.first; item < directory.end; ++item) {
      identities.m_ids.push_back(table.identities[item].mountId);
    }
    const auto ids = identities.m_ids.begin() + static_cast<std::ptrdiff_t>(listed.firstId);
    if (listed.idCount > 1) {
      std::sort(ids, identities.m_ids.end());
    }
    if (directory.reached != NONE) {
      std::uint32_t& key = keyOfMount[directory.reached];
      if (key == NO_KEY) {
        key = static_cast<std::uint32_t>(identities.m_keys.size());
        identities.m_keys.push_back({DecodeMountField(entries[table.entries[directory.reached]].source),
                                     table.identities[directory.reached].mountId});
      }
      listed.key = key;
    } else {
      // Any change of the mounts listed there makes a new query, which the
      // entries there still share. No device text holds a NUL: this key is
      // never an entry's own.
      listed.key = static_cast<std::uint32_t>(identities.m_keys.size());
      QueryKey& key = identities.m_keys.emplace_back();
      key.device.assign(1, '\0');
      key.device += "mounts ";
      const char* separator = "";
      for (auto id = ids; id != identities.m_ids.end(); ++id) {
        key.device += separator;
        key.device += std::to_string(*id);
        separator = ",";
      }
    }
    // The directory's text is taken from the first entry there; the views
    // of it are done with.
    identities.m_directories.emplace_back(std::move(entries[table.entries[directory.first]].mountPoint),
                                          std::move(listed));
  }
  return identities;
}

MountIdentities MountIdentities::FromText(const std::string& mountInfo) {
  return Of(ProcMountInfo::FromText(mountInfo));
}

MountIdentities MountIdentities::OfProcessOne(const std::string& prefix) {
  return Of(ProcMountInfo(prefix + "/proc/1/mountinfo"));
}

const MountIdentities::Listed* MountIdentities::Find(const std::string& directory) const {
  const auto found = std::lower_bound(m_directories.begin(), m_directories.end(), directory,
                                      [](const std::pair<std::string, Listed>& listed, const std::string& sought) {
                                        return InPathOrder(listed.first, sought);
                                      });
  return found != m_directories.end() && found->first == directory ? &found->second : nullptr;
}

std::optional<MountIdentities::Mount> MountIdentities::OnTop(const std::string& directory) const {
  const QueryKey* key = KeyOf(directory);
  if (key == nullptr || !key->mountId) {
    return std::nullopt;
  }
  return Mount{key->device, *key->mountId};
}

bool MountIdentities::Lists(const std::string& directory) const {
  return Find(directory) != nullptr;
}

std::vector<std::uint64_t> MountIdentities::ListedIds(const std::string& directory) const {
  const Listed* listed = Find(directory);
  if (listed == nullptr) {
    return {};
  }
  const auto first = m_ids.begin() + static_cast<std::ptrdiff_t>(listed->firstId);
  return std::vector<std::uint64_t>(first, first + static_cast<std::ptrdiff_t>(listed->idCount));
}

const MountIdentities::QueryKey* MountIdentities::KeyOf(const std::string& directory) const {
  const Listed* listed = Find(directory);
  return listed != nullptr ? &m_keys[listed->key] : nullptr;
}

}  // namespace System::Proc
