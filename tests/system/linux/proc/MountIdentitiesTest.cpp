// The mount finder over the mountinfo table: the mount that statvfs reaches
// at each listed directory, and the field decoding of the kernel's mount
// tables that it shares with the mount table readers.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/MountIdentities.h"

using System::Proc::DecodeMountField;
using System::Proc::MountIdentities;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

// DecodeMountField undoes the octal escapes in mount table fields. Only the four codes shown are
// decoded, each once, so "\134040" becomes a backslash followed by "040". Any other or incomplete
// backslash sequence is kept as written, and an empty field stays empty.
TEST(MountIdentities, MountFieldEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(/srv/my\040data)", "/srv/my data"},        // blank
      {R"(/a\011b\012c)", "/a\tb\nc"},               // tab, line feed
      {R"(/back\134slash)", "/back\\slash"},         // backslash
      {R"(/x\134040)", "/x\\040"},                   // decoded once, not twice
      {R"(/not\041escaped)", R"(/not\041escaped)"},  // other octal text stays
      {R"(/cut\04)", R"(/cut\04)"},                  // too short at the end
      {R"(/end\)", R"(/end\)"},                      // lone backslash
      {"", ""},
  };
  // The raw field is printed with a failure so the failing case can be told apart.
  for (const auto& [field, expected] : cases) {
    EXPECT_EQ(DecodeMountField(field), expected) << field;
  }
}

// The mount that statvfs reaches at each directory of the mountinfo table:
// what the capacity queries of the mount table's entries at that directory
// are keyed by. Where the table lists the directory but cannot say which
// mount that is, the directory and the mount IDs listed there key them
// (UNCLEAR); where it does not list it, each entry's device and directory
// (none).
TEST(MountIdentities, MountIdentitiesFromTheMountInfoTable) {
  using OnTop = std::optional<std::pair<std::string, std::uint64_t>>;  // device, mount ID
  // onTop returns this marker when the directory is listed but OnTop finds no mount there. That
  // lets each case tell this outcome apart from an unlisted directory, which gives std::nullopt.
  const OnTop UNCLEAR = std::make_pair("(listed, no mount reached)", 0);
  // A case is one mountinfo table, the directories queried against it in order, and, for each
  // directory, the expected source and mount ID reached, UNCLEAR, or std::nullopt.
  struct Case {
    const char* reason;
    std::string mountInfo;
    std::vector<std::string> directories;
    std::vector<OnTop> onTop;
  };
  // Most cases share this root line: mount 29 at "/", source /dev/sda1. Its parent 1 appears in no
  // other line of those tables, so 29 lies on nothing listed.
  const std::string root = "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
  // Each line is a mountinfo record: mount ID, parent ID, major:minor, root, mount point, options,
  // optional fields, a dash, the type and the source. The source is what the cases expect as
  // device. In the third case, 52 lies on 29 and 41 lies on 52, both at "/data". Nothing lies on
  // 41, so "/data" reaches 41 and /dev/sdd1 although 52 is the larger ID. Where two mounts lie on
  // one, or parents form a loop, no single top exists and the case expects UNCLEAR.
  const std::vector<Case> cases = {
      {"each directory by its mount",
       root + "40 29 0:50 / /mnt/share rw - fuse.sshfs srv:/export rw\n",
       {"/mnt/share", "/"},
       {{{"srv:/export", 40}}, {{"/dev/sda1", 29}}}},
      {"mounts stacked at one directory: the one that no other lies on, whatever its device or type, each time it is "
       "asked",
       root + "40 29 0:50 / /data rw - ext4 /dev/sdc1 rw\n41 40 0:51 / /data rw - ext4 /dev/sdc1 rw\n" +
           "42 41 0:52 / /data rw - fuse.hung /dev/fuse0 rw\n",
       {"/data", "/data"},
       {{{"/dev/fuse0", 42}}, {{"/dev/fuse0", 42}}}},
      {"the one on top, not the highest ID (the kernel hands freed IDs out again)",
       root + "52 29 0:50 / /data rw - ext4 /dev/sdc1 rw\n41 52 0:51 / /data rw - ext4 /dev/sdd1 rw\n",
       {"/data"},
       {{{"/dev/sdd1", 41}}}},
      {"a mount moved onto the directory is listed where it was, before the one it lies on",
       root + "35 40 8:49 / /mnt/share rw - ext4 /dev/sdd1 rw\n40 29 0:50 / /mnt/share rw - fuse.hung /dev/fuse0 rw\n",
       {"/mnt/share"},
       {{{"/dev/sdd1", 35}}}},
      {"the root of the namespace names itself as its parent",
       "1 1 0:2 / / rw - rootfs rootfs rw\n29 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
       {"/"},
       {{{"/dev/sda1", 29}}}},
      {"two stacks (one whose parent directory was mounted over, listed first, and a later one on the new mount): "
       "the one on the mount reached at the parent directory, the rest as they are",
       root + "40 29 0:50 / /a rw - tmpfs one rw\n41 40 0:51 / /a/b rw - ext4 /dev/sdc1 rw\n" +
           "42 40 0:52 / /a rw - tmpfs two rw\n43 42 0:53 / /a/b rw - ext4 /dev/sdd1 rw\n",
       {"/a/b", "/a", "/"},
       {{{"/dev/sdd1", 43}}, {{"two", 42}}, {{"/dev/sda1", 29}}}},
      {"the hidden stack listed after the one reached, and taller than it",
       root + "40 29 0:50 / /a rw - tmpfs one rw\n42 40 0:52 / /a rw - tmpfs two rw\n" +
           "43 42 0:53 / /a/b rw - ext4 /dev/sdd1 rw\n41 40 0:51 / /a/b rw - ext4 /dev/sdc1 rw\n" +
           "44 41 0:54 / /a/b rw - ext4 /dev/sde1 rw\n",
       {"/a/b"},
       {{{"/dev/sdd1", 43}}}},
      {"two stacks at each of two nested directories: each through the one reached above it",
       root + "40 29 0:50 / /a rw - tmpfs one rw\n41 40 0:51 / /a/b rw - tmpfs hidden rw\n" +
           "45 41 0:55 / /a/b/c rw - ext4 /dev/sdf1 rw\n42 40 0:52 / /a rw - tmpfs two rw\n" +
           "43 42 0:53 / /a/b rw - tmpfs shown rw\n46 43 0:56 / /a/b/c rw - ext4 /dev/sdg1 rw\n",
       {"/a/b/c", "/a/b"},
       {{{"/dev/sdg1", 46}}, {{"shown", 43}}}},
      {"two stacks whose parent directory cannot be told (a loop there): unclear, as it is",
       root + "40 41 0:50 / /a rw - tmpfs one rw\n41 40 0:51 / /a rw - tmpfs two rw\n" +
           "42 40 0:52 / /a/b rw - ext4 /dev/sdc1 rw\n43 41 0:53 / /a/b rw - ext4 /dev/sdd1 rw\n",
       {"/a/b", "/a"},
       {UNCLEAR, UNCLEAR}},
      {"parents that lead round between two directories (a table read while mounts changed): nothing there lies on "
       "the root's mount, so statvfs reaches the root's mount at both",
       root + "60 70 0:60 / /p rw - ext4 /dev/sdc1 rw\n61 71 0:61 / /p rw - ext4 /dev/sdd1 rw\n" +
           "70 60 0:70 / /q rw - ext4 /dev/sde1 rw\n71 61 0:71 / /q rw - ext4 /dev/sdf1 rw\n",
       {"/p", "/q"},
       {{{"/dev/sda1", 29}}, {{"/dev/sda1", 29}}}},
      {"the mount one stack lies on listed twice in the table: unclear",
       root + "40 29 0:50 / /a rw - tmpfs one rw\n42 40 0:52 / /a rw - tmpfs two rw\n" +
           "41 40 0:51 / /a/b rw - ext4 /dev/sdc1 rw\n43 42 0:53 / /a/b rw - ext4 /dev/sdd1 rw\n" +
           "42 29 0:57 / /other rw - ext4 /dev/sdh1 rw\n",
       {"/a/b", "/a"},
       {UNCLEAR, {{"two", 42}}}},
      {"two mounts side by side on the mount reached above (a table read while one replaced the other there): "
       "unclear",
       root + "40 29 0:50 / /data rw - ext4 /dev/sdc1 rw\n41 29 0:51 / /data rw - ext4 /dev/sdd1 rw\n",
       {"/data"},
       {UNCLEAR}},
      {"only a stack on the hidden mount (the parent directory mounted over since): statvfs reaches the directory "
       "inside the mount over it",
       root + "40 29 0:50 / /a rw - tmpfs one rw\n41 40 0:51 / /a/b rw - ext4 /dev/sdc1 rw\n" +
           "43 41 0:53 / /a/b rw - ext4 /dev/sdd1 rw\n42 40 0:52 / /a rw - tmpfs two rw\n",
       {"/a/b", "/a"},
       {{{"two", 42}}, {{"two", 42}}}},
      {"the parent over-mounted at another directory: the stack on the mount over it, not the one on the root's",
       root + "40 29 0:50 / /srv/data rw - ext4 /dev/sdc1 rw\n41 29 0:51 / /srv rw - ext4 /dev/sdd1 rw\n" +
           "42 41 0:52 / /srv/data rw - ext4 /dev/sde1 rw\n",
       {"/srv/data", "/srv"},
       {{{"/dev/sde1", 42}}, {{"/dev/sdd1", 41}}}},
      {"that parent over-mounted again: neither stack is reached, statvfs reaches the directory inside the mount on "
       "top",
       root + "40 29 0:50 / /srv/data rw - ext4 /dev/sdc1 rw\n41 29 0:51 / /srv rw - ext4 /dev/sdd1 rw\n" +
           "42 41 0:52 / /srv/data rw - ext4 /dev/sde1 rw\n43 41 0:53 / /srv rw - ext4 /dev/sdf1 rw\n",
       {"/srv/data", "/srv"},
       {{{"/dev/sdf1", 43}}, {{"/dev/sdf1", 43}}}},
      {"a directory bound onto itself (shared): the copy that propagation leaves on the root's mount is hidden at "
       "every mounted directory, listed before or after the one reached",
       root + "40 29 8:1 /var/lib/kubelet /var/lib/kubelet rw shared:1 - ext4 /dev/sda1 rw\n" +
           "41 40 0:60 / /var/lib/kubelet/pods/p/volumes/v rw shared:30 - tmpfs tmpfs rw\n" +
           "42 29 0:60 / /var/lib/kubelet/pods/p/volumes/v rw shared:30 - tmpfs tmpfs rw\n" +
           "44 29 0:61 / /var/lib/kubelet/pods/q/volumes/w rw shared:31 - tmpfs tmpfs rw\n" +
           "43 40 0:61 / /var/lib/kubelet/pods/q/volumes/w rw shared:31 - tmpfs tmpfs rw\n",
       {"/var/lib/kubelet/pods/p/volumes/v", "/var/lib/kubelet/pods/q/volumes/w", "/var/lib/kubelet"},
       {{{"tmpfs", 41}}, {{"tmpfs", 43}}, {{"/dev/sda1", 40}}}},
      {"a directory bound onto itself without its mounts: what was mounted below lies on the mount under the bind, "
       "and statvfs reaches the bound directory",
       root + "40 29 0:60 / /var/lib/kubelet/pods/p/volumes/v rw - tmpfs tmpfs rw\n" +
           "41 29 8:1 /var/lib/kubelet /var/lib/kubelet rw - ext4 /dev/sda1 rw\n",
       {"/var/lib/kubelet/pods/p/volumes/v", "/var/lib/kubelet"},
       {{{"/dev/sda1", 41}}, {{"/dev/sda1", 41}}}},
      {"a container's root, whose parent process 1 does not see, and two stacks below it: the one on the mount over "
       "their parent directory",
       "1500 1400 0:90 / / rw - overlay overlay rw\n1510 1500 0:91 / /srv/data rw - ext4 /dev/sdc1 rw\n"
       "1511 1500 0:92 / /srv rw - ext4 /dev/sdd1 rw\n1512 1511 0:93 / /srv/data rw - ext4 /dev/sde1 rw\n",
       {"/", "/srv/data"},
       {{{"overlay", 1500}}, {{"/dev/sde1", 1512}}}},
      {"two stacks at the root that each lie on nothing listed (a table read while the root changed): unclear, and "
       "so below it",
       "1500 1400 0:90 / / rw - overlay overlay rw\n1501 1300 0:94 / / rw - overlay other rw\n"
       "1511 1501 0:92 / /srv rw - ext4 /dev/sdd1 rw\n",
       {"/", "/srv"},
       {UNCLEAR, UNCLEAR}},
      {"two mounts on one: unclear",
       root + "40 29 0:50 / /data rw - ext4 /dev/sdc1 rw\n41 40 0:51 / /data rw - ext4 /dev/sdd1 rw\n" +
           "42 40 0:52 / /data rw - ext4 /dev/sde1 rw\n",
       {"/data"},
       {UNCLEAR}},
      {"two mounts on one in the hidden stack: the stack reached",
       root + "40 29 0:50 / /a rw - tmpfs one rw\n41 40 0:51 / /a/b rw - ext4 /dev/sdc1 rw\n" +
           "44 41 0:54 / /a/b rw - ext4 /dev/sde1 rw\n45 41 0:55 / /a/b rw - ext4 /dev/sdf1 rw\n" +
           "42 40 0:52 / /a rw - tmpfs two rw\n43 42 0:53 / /a/b rw - ext4 /dev/sdd1 rw\n",
       {"/a/b"},
       {{{"/dev/sdd1", 43}}}},
      {"a loop (a table read while mounts changed): unclear",
       root + "40 41 0:50 / /data rw - ext4 /dev/sdc1 rw\n41 40 0:51 / /data rw - ext4 /dev/sdd1 rw\n",
       {"/data"},
       {UNCLEAR}},
      {"a loop beside a stack with one top: unclear",
       root + "40 29 0:50 / /data rw - ext4 /dev/sdc1 rw\n41 40 0:51 / /data rw - ext4 /dev/sdd1 rw\n" +
           "42 43 0:52 / /data rw - ext4 /dev/sde1 rw\n43 42 0:53 / /data rw - ext4 /dev/sdf1 rw\n",
       {"/data"},
       {UNCLEAR}},
      {"one mount ID listed twice at the directory: unclear",
       root + "40 29 0:50 / /data rw - ext4 /dev/sdc1 rw\n40 29 0:51 / /data rw - ext4 /dev/sdd1 rw\n",
       {"/data"},
       {UNCLEAR}},
      {"a directory the table does not list (mounted between the two reads), even below a listed one",
       root,
       {"/boot", "/mnt/share"},
       {std::nullopt, std::nullopt}},
      {"escapes are decoded on both sides",
       "33 29 253:0 / /srv/my\\040data rw - xfs my\\134disk rw\n",
       {"/srv/my data", "/srv/my\\040data"},
       {{{"my\\disk", 33}}, std::nullopt}},
      {"siblings whose names go on with a byte below '/' (\"/a b\", \"/a.x\") come between a directory and the ones "
       "below it byte by byte: the mount reached at \"/a\" is still the one above \"/a/b\"",
       root + "40 29 0:50 / /a rw - tmpfs a rw\n41 29 0:51 / /a\\040b rw - tmpfs a-b rw\n" +
           "42 29 0:52 / /a.x rw - tmpfs a.x rw\n43 42 0:53 / /a.x/c rw - tmpfs c rw\n" +
           "44 40 0:54 / /a/b rw - tmpfs b rw\n",
       {"/a/b", "/a b", "/a.x/c"},
       {{{"b", 44}}, {{"a-b", 41}}, {{"c", 43}}}},
      {"the directories above one are those a walk up its path a component at a time meets: \"/a/\" is not above "
       "\"/a/b\" (the mount there lies on it, so none lies on the root's mount), \"/\" is above \"//c\", \"x\" "
       "(no '/') has none above, and \"x/y\" has \"x\"",
       root + "40 29 0:50 / /a/ rw - tmpfs a rw\n41 40 0:51 / /a/b rw - tmpfs b rw\n" +
           "42 29 0:52 / //c rw - tmpfs c rw\n43 999 0:53 / x rw - tmpfs x rw\n44 43 0:54 / x/y rw - tmpfs y rw\n",
       {"/a/b", "/a/", "//c", "x", "x/y"},
       {{{"/dev/sda1", 29}}, {{"a", 40}}, {{"c", 42}}, {{"x", 43}}, {{"y", 44}}}},
      {"no table: no mount", "", {"/"}, {std::nullopt}},
  };
  // Maps a query to one comparable value: the source and ID of the mount OnTop finds. If OnTop
  // finds none, the result is UNCLEAR when Lists still knows the directory and std::nullopt when
  // the table does not list it.
  const auto onTop = [&UNCLEAR](const MountIdentities& identities, const std::string& directory) -> OnTop {
    const auto mount = identities.OnTop(directory);
    if (!mount) {
      return identities.Lists(directory) ? UNCLEAR : std::nullopt;
    }
    return std::make_pair(mount->device, mount->mountId);
  };
  // Each case parses its table once and asks every directory in turn on that one object. A
  // directory asked twice, such as "/data" in the second case, must give the same answer both
  // times, and SCOPED_TRACE adds the reason to any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // An empty table parses to no mounts, so even "/" is unlisted and gives std::nullopt, as the
    // last case shows.
    const auto identities = MountIdentities::FromText(c.mountInfo);
    std::vector<OnTop> found;
    for (const auto& directory : c.directories) {
      found.push_back(onTop(identities, directory));
    }
    EXPECT_EQ(found, c.onTop);
  }

  // The mount IDs listed at a directory, which key the queries there where
  // the table cannot say: in ascending order, whatever the table's.
  const auto listed = MountIdentities::FromText(
      root + "52 29 0:50 / /data rw - ext4 /dev/sdc1 rw\n41 52 0:51 / /data rw - ext4 /dev/sdd1 rw\n" +
      "7 41 0:52 / /data rw - ext4 /dev/sde1 rw\n");
  // The table lists 52, 41 and 7 at "/data" in that order, yet ListedIds returns them sorted as 7,
  // 41, 52. "/" lists only the root's 29, and the unlisted "/boot" gives an empty vector rather
  // than an error.
  EXPECT_EQ(listed.ListedIds("/data"), (std::vector<std::uint64_t>{7, 41, 52}));
  EXPECT_EQ(listed.ListedIds("/"), std::vector<std::uint64_t>{29});
  EXPECT_EQ(listed.ListedIds("/boot"), std::vector<std::uint64_t>{});

  // Read beside the mount table of process 1 below the prefix.
  const TempDir host;
  // The variable is set for the scope of this object and names the temporary directory. The calls
  // below pass System::getFSPrefix() to OfProcessOne, which reads proc/1/mountinfo below that
  // prefix.
  const ScopedEnv prefix("XKT_FS_PREFIX", host.str());
  // Before the file exists the finder holds no mounts and "/" is unlisted, so the result is
  // std::nullopt rather than an error.
  EXPECT_EQ(onTop(MountIdentities::OfProcessOne(System::getFSPrefix()), "/"), std::nullopt);
  host.Write("proc/1/mountinfo", root);
  // Once the root line is written there, "/" reaches mount 29 with source /dev/sda1.
  EXPECT_EQ(onTop(MountIdentities::OfProcessOne(System::getFSPrefix()), "/"), OnTop(std::make_pair("/dev/sda1", 29)));
}

// The query keys: every directory that reaches one mount shares that mount's
// one key (its device decoded); a directory where the table cannot say has one
// of its own, made of the IDs listed there, which no device text can equal.
TEST(MountIdentities, QueryKeysOfListedDirectories) {
  using Key = std::optional<std::pair<std::string, std::optional<std::uint64_t>>>;  // device, mount ID
  // /data and /srv each hold two mounts lying side by side on the root's 29. At /mnt, mount 63
  // lies on 60 and hides 60, the mount that /mnt/a's 61 and /mnt/b's 62 lie on.
  const auto identities = MountIdentities::FromText(
      "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 29 0:50 / /data rw - ext4 /dev/sdc1 rw\n41 29 0:51 / /data rw - ext4 /dev/sdd1 rw\n"
      "43 29 0:53 / /srv rw - ext4 /dev/sdf1 rw\n42 29 0:52 / /srv rw - ext4 /dev/sde1 rw\n"
      "60 29 0:60 / /mnt rw - ext4 /dev/sdg1 rw\n61 60 0:61 / /mnt/a rw - fuse.x x rw\n"
      "62 60 0:62 / /mnt/b rw - fuse.y y rw\n63 60 0:63 / /mnt rw - fuse.remote my\\040source rw\n");
  // /srv's mounts are listed as 43 then 42, but its key names them "42,43". A clear key's device
  // is the decoded source, so "my\040source" becomes "my source" and its mount ID is set, while an
  // unclear key has no mount ID.
  const std::vector<std::pair<std::string, Key>> cases = {
      {"/", {{"/dev/sda1", 29}}},                                // the root's mount
      {"/data", {{std::string(1, '\0') + "mounts 40,41", {}}}},  // two side by side: its own key
      {"/srv", {{std::string(1, '\0') + "mounts 42,43", {}}}},   // and another of its own, IDs in order
      {"/mnt/a", {{"my source", 63}}},  // mounted on the hidden mount: the one over it, decoded
      {"/mnt/b", {{"my source", 63}}},  // the same key again
      {"/mnt", {{"my source", 63}}},    // and at its own directory
      {"/boot", std::nullopt},          // not listed
  };
  for (const auto& [directory, expected] : cases) {
    // KeyOf returns a pointer into the finder, or null for a directory the table does not list.
    // The pair is rebuilt here only to compare it with the expected value.
    const auto* key = identities.KeyOf(directory);
    EXPECT_EQ(key != nullptr ? Key(std::make_pair(key->device, key->mountId)) : std::nullopt, expected) << directory;
  }
  // Built once for the mount: the directories that reach it hold one key,
  // not a copy each, so its device text is decoded once per table.
  EXPECT_EQ(identities.KeyOf("/mnt/a"), identities.KeyOf("/mnt"));
  EXPECT_EQ(identities.KeyOf("/mnt/b"), identities.KeyOf("/mnt"));
  // Each unclear directory gets its own key object, so /data and /srv have different keys although
  // neither reaches a single mount.
  EXPECT_NE(identities.KeyOf("/data"), identities.KeyOf("/srv"));
}
