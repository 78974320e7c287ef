#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace System::Proc {

class ProcMountInfo;

// A field of the kernel's mount table with its octal escapes ("\040" blank,
// "\011" tab, "\012" line feed, "\134" backslash) decoded, as getmntent
// decodes them; any other backslash stays as it is.
std::string DecodeMountField(const std::string& field);

// What the capacity query of a mount directory belongs to, taken from the
// mountinfo table of the same process: the mount that statvfs reaches at the
// directory. statvfs reaches only that mount, so every entry the mount table
// lists there (mounts stacked one over the other, as a mount script run
// again and again leaves them) asks the same thing and shares one query: one
// thread and one warning when it hangs, not one per entry. A file system
// mounted on top later, even the same way (same device text), gets a new
// mount ID from the kernel, and so a query of its own that is not held up by
// one that hangs below it or that it replaced.
class MountIdentities {
 public:
  // From the mountinfo text (the kernel's format; see ProcMountInfo).
  static MountIdentities FromText(const std::string& mountInfo);
  // From the file-system prefix followed by "/proc/1/mountinfo", beside the
  // prefix's "/proc/1/mounts". The groups read it just before that table; a
  // directory that is first mounted between the two reads is not listed for
  // that cycle (its entries are told apart by their device and directory
  // alone), and one whose mounts change between them is asked as the
  // earlier read left it.
  static MountIdentities OfProcessOne(const std::string& prefix);

  struct Mount {
    std::string device;  // decoded, as the mount table lists it
    std::uint64_t mountId = 0;
  };
  // The mount that statvfs reaches at the directory (decoded, as the mount
  // table lists it), whatever its device or type, found as path resolution
  // finds it. It walks into the mount reached at the deepest directory above
  // that the table lists (the root's mount at "/"), and from there into the
  // stack of mounts at the directory that lies on that mount: mounts lie one
  // on the other, each on the one it names as its parent, and the top of a
  // stack is the one that no other lies on, wherever the table lists it (a
  // mount moved there with "mount --move" stays where it was listed). Mounts
  // that lie on anything else are hidden: they were mounted before the
  // directory above was mounted over, or are the copies that mount
  // propagation leaves on a mount hidden by a bind of a directory onto
  // itself. When no stack there lies on the mount above, the directory is
  // one inside that mount, and that mount is the one reached. At "/", or
  // where the table lists nothing above, the stack reached lies on nothing
  // listed (the root of the namespace names itself, or a parent that process
  // 1 does not see). None when the table could not be read, does not list
  // the directory, or cannot say (see Lists).
  std::optional<Mount> OnTop(const std::string& directory) const;
  // Whether the table lists mounts at the directory, also where it cannot
  // say which one statvfs reaches: a loop, or a mount ID listed twice there
  // or for the mount reached above (a table read while mounts changed, the
  // kernel handing out freed IDs again), several stacks that lie on the
  // mount reached above, none that lies on the root, or a directory above
  // about which it cannot say.
  bool Lists(const std::string& directory) const;
  // The mount IDs listed at the directory, in ascending order; none where
  // it is not listed.
  std::vector<std::uint64_t> ListedIds(const std::string& directory) const;

  // What the capacity query at a directory the table lists is known by (see
  // System::Utility::AskCapacity), made once per table and shared by every
  // directory that reaches the same mount; null where it is not listed.
  struct QueryKey {
    std::string device;
    std::optional<std::uint64_t> mountId;
  };
  const QueryKey* KeyOf(const std::string& directory) const;

 private:
  // Takes the table's entries: their directories are kept, not copied.
  static MountIdentities Of(ProcMountInfo&& info);

  struct Listed {
    // The IDs listed there, m_ids[firstId, firstId + idCount) (no table has
    // 2^32 entries: each takes over a hundred bytes).
    std::uint32_t firstId = 0;
    std::uint32_t idCount = 0;
    // Its query key, m_keys[key]: that of the mount reached there (its
    // mount ID set), or one of its own where the table cannot say which.
    std::uint32_t key = 0;
  };
  const Listed* Find(const std::string& directory) const;
  // In path order ('/' below every other byte), the order they are found
  // in: built without comparing them again.
  std::vector<std::pair<std::string, Listed>> m_directories;
  std::vector<std::uint64_t> m_ids;
  // One per mount reached, however many directories reach it: a mount whose
  // source is 16 KB of escapes, reached at a thousand directories below it,
  // is decoded once, not at each of them.
  std::vector<QueryKey> m_keys;
};

}  // namespace System::Proc
