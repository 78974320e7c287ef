// Fuzz target: the mount table parsers, the mounts format (/proc/<pid>/mounts)
// and the mountinfo format read beside it (/proc/<pid>/mountinfo), each fed
// the same input, and the mount finder over the mountinfo text. They throw
// nothing. The finder is fuzzed here rather than in a target of its own: it
// reads the same text, and each target runs for a fixed time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "FuzzSupport.h"
#include "system/linux/proc/MountIdentities.h"
#include "system/linux/proc/ProcMountInfo.h"
#include "system/linux/proc/ProcMounts.h"

using System::Proc::DecodeMountField;
using System::Proc::MountIdentities;
using System::Proc::ProcMountInfo;
using System::Proc::ProcMounts;

namespace {

void CheckMounts(const std::string& text) {
  const ProcMounts mounts = ProcMounts::FromText(text);
  std::size_t deviceLines = text.size() > 0 && text[0] == '/' ? 1 : 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    deviceLines += text[i] == '\n' && text[i + 1] == '/' ? 1 : 0;
  }
  std::size_t entries = 0;
  for (const auto& [device, mountPoint, type] : mounts) {
    ++entries;
    if (device.empty() || device[0] != '/' || mountPoint.empty() || type.empty()) {
      __builtin_trap();
    }
    for (const std::string* field : {&device, &mountPoint, &type}) {
      if (field->find_first_of(" \n") != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  if (entries > deviceLines) {
    __builtin_trap();
  }
}

ProcMountInfo CheckMountInfo(const std::string& text) {
  ProcMountInfo info = ProcMountInfo::FromText(text);
  std::size_t lines = text.empty() ? 0 : 1;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    lines += text[i] == '\n' ? 1 : 0;
  }
  if (info.Entries().size() > lines) {
    __builtin_trap();
  }
  for (const auto& entry : info.Entries()) {
    if (entry.mountPoint.empty()) {
      __builtin_trap();
    }
    for (const std::string* field : {&entry.deviceNumber, &entry.mountPoint, &entry.type, &entry.source}) {
      if (field->find_first_of(" \n") != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  return info;
}

struct Listed {
  std::vector<std::uint64_t> ids;  // ascending
  std::vector<const ProcMountInfo::Entry*> entries;
};
// By decoded directory; looked up by parts of longer paths without copying.
using ListedDirectories = std::map<std::string, Listed, std::less<>>;

// The deepest directory the table lists above `directory`, as a walk up its
// path one component at a time meets them: a listed beginning of it that a '/'
// follows there, or "/" above every other path that starts with '/'.
const std::string* ListedAbove(const ListedDirectories& listed, std::string_view directory) {
  for (std::size_t slash = directory.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = directory.rfind('/', slash - 1)) {
    if (const auto found = listed.find(directory.substr(0, slash)); found != listed.end()) {
      return &found->first;
    }
  }
  if (directory.size() > 1 && directory[0] == '/') {
    if (const auto found = listed.find(std::string_view("/")); found != listed.end()) {
      return &found->first;
    }
  }
  return nullptr;
}

// Every directory the table lists, and a few directories above each, asked
// everything: the answers agree with each other and with the parsed entries.
// Lists, ListedIds and KeyOf say the same of whether a directory is listed,
// and the IDs are those of the entries there. OnTop answers where the key
// names a mount, as the key does, with the decoded source of an entry of
// that ID: one listed there, or the mount reached at the deepest directory
// listed above, and none where that one is not known or its ID is listed
// twice. Where one mount is listed, once in the table, and lies on the
// mount reached above (or, with nothing listed above, on itself or on
// nothing listed), it is the one.
void CheckMountIdentities(const std::string& text, const ProcMountInfo& info) {
  const MountIdentities identities = MountIdentities::FromText(text);
  ListedDirectories listed;
  std::multimap<std::uint64_t, const ProcMountInfo::Entry*> byId;
  for (const auto& entry : info.Entries()) {
    Listed& there = listed[DecodeMountField(entry.mountPoint)];
    there.ids.push_back(entry.mountId);
    there.entries.push_back(&entry);
    byId.emplace(entry.mountId, &entry);
  }
  for (auto& [directory, there] : listed) {
    std::sort(there.ids.begin(), there.ids.end());
  }
  const auto check = [&](const std::string& directory) {
    const auto found = listed.find(directory);
    const bool lists = identities.Lists(directory);
    if (lists != (found != listed.end())) {
      __builtin_trap();
    }
    if (identities.ListedIds(directory) != (lists ? found->second.ids : std::vector<std::uint64_t>{})) {
      __builtin_trap();
    }
    const MountIdentities::QueryKey* key = identities.KeyOf(directory);
    if ((key != nullptr) != lists || key != identities.KeyOf(directory)) {
      __builtin_trap();
    }
    const auto onTop = identities.OnTop(directory);
    if (onTop.has_value() != (key != nullptr && key->mountId.has_value())) {
      __builtin_trap();
    }
    if (!lists) {
      return;
    }
    if (!onTop) {
      // The directory's own key, which no device text begins like.
      if (key->device.empty() || key->device[0] != '\0') {
        __builtin_trap();
      }
    } else {
      if (onTop->device != key->device || onTop->mountId != *key->mountId) {
        __builtin_trap();
      }
      const auto [first, last] = byId.equal_range(onTop->mountId);
      if (std::none_of(first, last,
                       [&](const auto& entry) { return DecodeMountField(entry.second->source) == onTop->device; })) {
        __builtin_trap();
      }
    }
    const std::string* above = ListedAbove(listed, directory);
    const auto reachedAbove = above != nullptr ? identities.OnTop(*above) : std::nullopt;
    if (onTop && above != nullptr && (!reachedAbove || byId.count(reachedAbove->mountId) != 1)) {
      __builtin_trap();
    }
    const std::vector<std::uint64_t>& ids = found->second.ids;
    if (onTop && !std::binary_search(ids.begin(), ids.end(), onTop->mountId) &&
        !(reachedAbove && reachedAbove->mountId == onTop->mountId && reachedAbove->device == onTop->device)) {
      __builtin_trap();
    }
    if (ids.size() != 1 || byId.count(ids[0]) != 1) {
      return;
    }
    const ProcMountInfo::Entry& only = *found->second.entries[0];
    const bool liesOnWhatIsReached = above != nullptr ? reachedAbove && byId.count(reachedAbove->mountId) == 1 &&
                                                            only.parentId == reachedAbove->mountId
                                                      : only.parentId == only.mountId || byId.count(only.parentId) == 0;
    if (liesOnWhatIsReached &&
        (!onTop || onTop->mountId != only.mountId || onTop->device != DecodeMountField(only.source))) {
      __builtin_trap();
    }
  };
  for (const auto& [directory, there] : listed) {
    check(directory);
    std::string above = directory;
    for (int up = 0; up < 3 && above != "/"; ++up) {
      const std::size_t slash = above.rfind('/');
      if (slash == std::string::npos) {
        break;
      }
      above.resize(slash == 0 ? 1 : slash);
      check(above);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);
  CheckMounts(text);
  CheckMountIdentities(text, CheckMountInfo(text));
  return 0;
}
