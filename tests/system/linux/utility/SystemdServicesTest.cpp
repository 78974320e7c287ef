// The systemd service map over a cgroup tree built in the test's temporary
// directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/RunAsNobody.h"
#include "support/TempDir.h"
#include "system/linux/utility/SystemdServices.h"

using Common::Logging::debug;
using System::Utility::SystemdServices;
using TestSupport::LogCapture;
using TestSupport::TempDir;

namespace {

namespace fs = std::filesystem;

// A process of the root cgroup, a list with blanks and an empty line, a
// process listed by two units, and a unit the unprivileged user may not read.
fs::path BuildTree(const TempDir& dir) {
  const fs::path root = dir.path() / "systemd";
  dir.Write("systemd/cgroup.procs", "1\n");
  dir.Write("systemd/system.slice/cgroup.procs", "");
  // Blanks are trimmed and the empty line ignored, so this lists 42 and 43.
  dir.Write("systemd/system.slice/sshd.service/cgroup.procs", " 42 \n\n43");
  // 43 appears under two units; only one mapping is kept for it.
  dir.Write("systemd/system.slice/zz.service/cgroup.procs", "43\n44\n");
  // Not a cgroup.procs file, so 7 must never appear in the map.
  dir.Write("systemd/system.slice/zz.service/notes", "7\n");
  dir.Write("systemd/user.slice/secret.scope/cgroup.procs", "99\n");
  // Owner-only access, so an unprivileged user cannot enter this unit's directory.
  fs::permissions(root / "user.slice" / "secret.scope", fs::perms::owner_all);
  // Opens the temporary directory to other users so the unprivileged child can reach the tree.
  fs::permissions(dir.path(), fs::perms(0755));
  return root;
}

}  // namespace

TEST(SystemdServices, MapsEveryListedProcessToItsCgroupPath) {
  TempDir dir;
  const fs::path root = BuildTree(dir);
  LogCapture log(debug);
  SystemdServices services(root.string());
  ASSERT_TRUE(services.Collect());

  const std::map<std::string, std::string> expected = {
      {"1", ""},
      {"42", "/system.slice/sshd.service"},
      {"43", "/system.slice/sshd.service"},  // the unit read first wins
      {"44", "/system.slice/zz.service"},
      {"99", "/user.slice/secret.scope"},
  };
  // Paths are relative to the root with a leading slash; the root's own processes map to an empty
  // path.
  EXPECT_EQ(services.GetMap(), expected);
  EXPECT_EQ(services.getServiceForPid("42"), "/system.slice/sshd.service");
  EXPECT_EQ(services.getServiceForPid("1"), "") << "the root's own processes have no service";
  EXPECT_EQ(services.getServiceForPid("7"), "") << "only cgroup.procs files list processes";
  // Only processes with a non-empty service are logged, so PID 1 has no line.
  EXPECT_EQ(log.Texts(debug),
            (std::vector<std::string>{
                "PID 42 has service: /system.slice/sshd.service", "PID 43 has service: /system.slice/sshd.service",
                "PID 44 has service: /system.slice/zz.service", "PID 99 has service: /user.slice/secret.scope"}));
}

TEST(SystemdServices, MapIsNotLoggedAboveDebug) {
  TempDir dir;
  const fs::path root = BuildTree(dir);
  LogCapture log(Common::Logging::info);
  SystemdServices services(root.string());
  ASSERT_TRUE(services.Collect());
  // The map is logged only at debug level, so an info-level capture stays empty.
  EXPECT_TRUE(log.AllTexts().empty());
}

TEST(SystemdServices, NoTreeGivesNoServices) {
  TempDir dir;
  LogCapture log(debug);
  const std::string root = (dir.path() / "absent").string();
  SystemdServices services(root);
  // A missing root makes Collect fail with an empty map and one debug message.
  EXPECT_FALSE(services.Collect());
  EXPECT_TRUE(services.GetMap().empty());
  EXPECT_EQ(log.Texts(debug), std::vector<std::string>{"The systemd base directory " + root +
                                                       " does not exist. Service names will not be collected."});
}

TEST(SystemdServices, DeniedDirectoryIsSkippedAndTheRestRead) {
  TempDir dir;
  const fs::path root = BuildTree(dir);
  // The lambda's return value comes back as status; each non-zero code names the check that
  // failed, with details on standard error.
  const int status = TestSupport::RunAsNobody([&] {
    LogCapture log(debug);
    SystemdServices services(root.string());
    if (!services.Collect()) {
      std::cerr << "Collect failed" << std::endl;
      return 2;
    }
    const std::map<std::string, std::string> expected = {{"1", ""},
                                                         {"42", "/system.slice/sshd.service"},
                                                         {"43", "/system.slice/sshd.service"},
                                                         {"44", "/system.slice/zz.service"}};
    if (services.GetMap() != expected) {
      std::cerr << "unexpected map of " << services.GetMap().size() << " entries" << std::endl;
      return 3;
    }
    const std::string skipped =
        "Skipping directory due to permission denied: " + (root / "user.slice" / "secret.scope").string();
    // Exactly one skip message is expected, and 99 must be absent from the map.
    if (log.Count(debug, skipped) != 1) {
      for (const auto& text : log.AllTexts()) {
        std::cerr << "  " << text << std::endl;
      }
      return 4;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "see the child's output above";
}
