/*
 * Checks that NetworkAdapterAttributes finds an interface's directory under the prefix in
 * XKT_FS_PREFIX plus "/sys/class/net/<name>", reads its files when GetAttributes is called, and
 * then reports fields and kinds (bridge, vxlan, loopback, tunnel) through getters. The path is
 * fixed when the object is built, and SetAttributesPath can replace it before the read. Debug and
 * other log lines are checked with LogCapture, which only sees lines written after it is created.
 * The permission test runs its checks in a child process that drops to an unprivileged user.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>

#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/utility/NetworkAdapterAttributes.h"

using Common::Logging::debug;
using System::Utility::NetworkAdapterAttributes;
using TestSupport::LogCapture;

namespace {
// DARNU_FIXTURES_DIR must expand to a string literal, because it is joined to "/proc" by
// adjacent-literal concatenation.
const std::string FIXTURES = DARNU_FIXTURES_DIR "/proc";
}

TEST(NetworkAdapterAttributes, ClassifiesTheInterfacesOfAHost) {
  // The variable stays set for the whole loop because each adapter reads the prefix when it is
  // constructed.
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "/net-adapters");
  struct Case {
    std::string name;
    std::int64_t type, ifindex, iflink;
    std::string devType;
    bool bridge, vxlan, loopback, tunnel;
    std::string speed, duplex;
    const char* why;
  };
  // Each row is the expected reading of one fixture directory. wlan9 has no directory, so every
  // field keeps its default: type 0, empty devtype, speed "0" and duplex "unknown". Speed is kept
  // as text, so br0's "-1" comes through unchanged. veth1a2b3c4 is the row whose iflink (6)
  // differs from its ifindex (7).
  const Case cases[] = {
      {"lo", 772, 1, 1, "", false, false, true, false, "0", "unknown", "loopback; speed unreadable"},
      {"eth0", 1, 2, 2, "", false, false, false, false, "10000", "full", "physical card, no DEVTYPE"},
      {"br0", 1, 3, 3, "bridge", true, false, false, false, "-1", "unknown", "bridge; -1 passes through"},
      {"vxlan100", 1, 5, 5, "vxlan", false, true, false, false, "-1", "unknown", "vxlan"},
      {"veth1a2b3c4", 1, 7, 6, "", false, false, false, false, "10000", "full", "container end: iflink != ifindex"},
      {"tunl0", 768, 8, 0, "", false, false, false, true, "0", "unknown", "IPv4 tunnel"},
      {"ip6tnl0", 769, 9, 0, "", false, false, false, true, "0", "unknown", "IPv6 tunnel"},
      {"wlan9", 0, 0, 0, "", false, false, false, false, "0", "unknown", "no directory: every default"},
  };
  for (const auto& c : cases) {
    NetworkAdapterAttributes adapter(c.name);
    // The path is already set before GetAttributes, for example FIXTURES +
    // "/net-adapters/sys/class/net/eth0".
    EXPECT_EQ(adapter.GetAttributesPath(), FIXTURES + "/net-adapters/sys/class/net/" + c.name);
    // The getters below report defaults until this read has run.
    adapter.GetAttributes();
    EXPECT_EQ(adapter.GetName(), c.name);
    // The row's reason is streamed into any failure message, so it shows which interface went
    // wrong.
    EXPECT_EQ(adapter.GetType(), c.type) << c.why;
    EXPECT_EQ(adapter.GetIfindex(), c.ifindex) << c.why;
    EXPECT_EQ(adapter.GetIflink(), c.iflink) << c.why;
    EXPECT_EQ(adapter.GetDevType(), c.devType) << c.why;
    EXPECT_EQ(adapter.IsBridge(), c.bridge) << c.why;
    EXPECT_EQ(adapter.IsVxlan(), c.vxlan) << c.why;
    EXPECT_EQ(adapter.IsLoopback(), c.loopback) << c.why;
    EXPECT_EQ(adapter.IsTunnel(), c.tunnel) << c.why;
    EXPECT_EQ(adapter.GetIfSpeed(), c.speed) << c.why;
    EXPECT_EQ(adapter.GetDuplex(), c.duplex) << c.why;
  }
}

TEST(NetworkAdapterAttributes, DebugLinesTellWhatWasFound) {
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "/net-adapters");
  const std::string net = FIXTURES + "/net-adapters/sys/class/net/";
  // Built first: reading the prefix logs the environment variable.
  NetworkAdapterAttributes bridge("br0");
  // These adapters are built before the capture starts, so the capture holds only the lines from
  // GetAttributes and the predicates.
  NetworkAdapterAttributes eth0("eth0");
  NetworkAdapterAttributes lo("lo");
  NetworkAdapterAttributes tunnel("tunl0");
  LogCapture capture(debug);
  bridge.GetAttributes();
  // Vector equality also checks the order: the bridge line first, then type, iflink, ifindex and
  // devtype.
  EXPECT_EQ(capture.Texts(debug), (std::vector<std::string>{"br0 is a bridge", "br0 has type 1", "br0 has iflink 3",
                                                            "br0 has ifindex 3", "br0 has devtype bridge"}));
  capture.Clear();
  eth0.GetAttributes();
  // eth0's uevent has no DEVTYPE key, which is logged at debug level and does not stop the read.
  // The full uevent path appears twice in the message.
  EXPECT_TRUE(capture.Contains(debug, "Unable to retrieve fields from file: " + net +
                                          "eth0/uevent. Reason: Key \"DEVTYPE\" was not found in file " + net +
                                          "eth0/uevent"));
  lo.GetAttributes();
  tunnel.GetAttributes();
  // The capture is cleared after both reads, so the expected lines at the end come from the
  // predicate calls alone. Because only two lines are expected, a predicate that returns false
  // must log nothing.
  capture.Clear();
  EXPECT_TRUE(lo.IsLoopback());
  EXPECT_FALSE(lo.IsTunnel());
  EXPECT_TRUE(tunnel.IsTunnel());
  EXPECT_FALSE(tunnel.IsLoopback());
  EXPECT_EQ(capture.Texts(debug), (std::vector<std::string>{"lo is a loopback adapter and will not be collected.",
                                                            "tunl0 is a tunnel adapter and will not be collected."}));
}

// Each row writes a single file into a fresh directory and points the adapter at it, so every
// other field stays at its default. The rows show that the type accepts leading blanks and a sign
// and ignores trailing text ("  -3 apples" gives -3), that it saturates at INT64_MAX on overflow,
// and that it is 0 when there are no digits. They also show that "VXLAN" in capitals still counts
// as vxlan and that quotes around DEVTYPE are dropped.
TEST(NetworkAdapterAttributes, FileContentRules) {
  struct Case {
    std::string file, content;
    std::int64_t type;
    std::string devType, speed, duplex;
    bool vxlan;
    const char* why;
  };
  const Case cases[] = {
      {"type", "770\n", 770, "", "0", "unknown", false, "neither loopback nor tunnel"},
      {"type", "1", 1, "", "0", "unknown", false, "no line break"},
      {"type", "  -3 apples\n", -3, "", "0", "unknown", false, "leading blanks and sign"},
      {"type", "abc\n", 0, "", "0", "unknown", false, "no digits"},
      {"type", "99999999999999999999999\n", INT64_MAX, "", "0", "unknown", false, "saturates"},
      {"type", "\n", 0, "", "0", "unknown", false, "only a line break"},
      {"uevent", "DEVTYPE=VXLAN\nINTERFACE=x\n", 0, "VXLAN", "0", "unknown", true, "vxlan in capitals"},
      {"uevent", "DEVTYPE=\"vlan\"\n", 0, "vlan", "0", "unknown", false, "quotes dropped by the reader"},
      {"speed", "\n", 0, "", "0", "unknown", false, "empty speed keeps 0"},
      {"speed", "25000\n", 0, "", "25000", "unknown", false, "speed passes through"},
      {"duplex", "full\n", 0, "", "0", "full", false, "line break removed"},
      {"duplex", "", 0, "", "0", "unknown", false, "empty duplex keeps unknown"},
  };
  for (const auto& c : cases) {
    TestSupport::TempDir dir;
    dir.Write("x/" + c.file, c.content);
    LogCapture capture(debug);
    NetworkAdapterAttributes adapter("x");
    // This replaces the path built from the prefix with the temporary directory.
    adapter.SetAttributesPath(dir.str() + "/x");
    adapter.GetAttributes();
    EXPECT_EQ(adapter.GetType(), c.type) << c.why;
    EXPECT_EQ(adapter.GetDevType(), c.devType) << c.why;
    EXPECT_EQ(adapter.GetIfSpeed(), c.speed) << c.why;
    EXPECT_EQ(adapter.GetDuplex(), c.duplex) << c.why;
    EXPECT_EQ(adapter.IsVxlan(), c.vxlan) << c.why;
    // The "abc" row must still log "x has type 0". The lone-line-break row is left out of this
    // check.
    if (c.file == "type" && c.content != "\n") {
      EXPECT_TRUE(capture.Contains(debug, "x has type " + std::to_string(c.type))) << c.why;
    }
    // None of these contents, malformed or empty, may produce an error-level line.
    EXPECT_TRUE(capture.Texts(Common::Logging::error).empty()) << c.why;
  }
}

// Log writes one line at the level it is given. With an info threshold, the debug call at the
// start must leave the capture empty.
TEST(NetworkAdapterAttributes, LogLine) {
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", "/host");
  NetworkAdapterAttributes fresh("eth3");
  LogCapture capture(Common::Logging::info);
  fresh.Log(debug);
  EXPECT_TRUE(capture.Entries().empty()) << "below the threshold";
  fresh.Log(Common::Logging::info);
  // An adapter that was never read prints its defaults and the path built from "/host". The fields
  // appear in a fixed order, bridge is printed as 0 or 1, and the line ends with a space.
  EXPECT_EQ(capture.Texts(Common::Logging::info),
            (std::vector<std::string>{"Adapter - name(eth3) path(/host/sys/class/net/eth3) type(0) iflink(0) "
                                      "ifindex(0) devtype() ifspeed(0) duplex(unknown) bridge(0) "}));

  capture.Clear();
  NetworkAdapterAttributes bridge("br0");
  // Setting the path directly bypasses the "/host" prefix that is still in force.
  bridge.SetAttributesPath(FIXTURES + "/net-adapters/sys/class/net/br0");
  bridge.GetAttributes();
  // A copy of a read adapter must carry the read values, and Log must be callable on a const
  // object.
  const NetworkAdapterAttributes copy(bridge);
  copy.Log(Common::Logging::warning);
  EXPECT_EQ(capture.Texts(Common::Logging::warning),
            (std::vector<std::string>{"Adapter - name(br0) path(" + FIXTURES +
                                      "/net-adapters/sys/class/net/br0) type(1) iflink(3) ifindex(3) devtype(bridge) "
                                      "ifspeed(-1) duplex(unknown) bridge(1) "}));
}

// Run as an unprivileged user (the tests run as root, which reads any file):
// an unreadable uevent is logged and skipped; a directory that cannot be
// searched makes the status query fail, and that failure is not taken for
// absence.
TEST(NetworkAdapterAttributes, PermissionFailures) {
  // The directory is opened to mode 0755 so the unprivileged child can reach the files inside it.
  TestSupport::TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  dir.Write("open/type", "1\n");
  // The returned path is kept to build the expected message. The file's mode is then cleared so
  // that the child cannot open it.
  const auto uevent = dir.Write("open/uevent", "DEVTYPE=vlan\n");
  ::chmod(uevent.c_str(), 0);
  // The "closed" directory is made 0700, so only its owner, the root test process, may search it.
  dir.Write("closed/type", "1\n");
  ::chmod((dir.path() / "closed").c_str(), 0700);
  // The block runs in a child process. Each failing step exits with its own code (3, 4 or 5), and
  // only 0 passes.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
          // The group is dropped before the user, because after setuid the process may no longer
          // change its group.
          std::_Exit(3);
        }
        LogCapture capture(debug);
        NetworkAdapterAttributes open("open");
        open.SetAttributesPath(dir.str() + "/open");
        open.GetAttributes();
        const bool logged = capture.Contains(
            debug, "Unable to read file: " + uevent.string() + ". Reason: Unable to open file " + uevent.string());
        if (open.GetType() != 1 || !open.GetDevType().empty() || !logged) {
          // The type must still be read even though uevent could not be opened, the devtype must
          // stay empty, and the open failure must be logged.
          std::_Exit(4);
        }
        NetworkAdapterAttributes closed("closed");
        closed.SetAttributesPath(dir.str() + "/closed/inner");
        try {
          // "closed/inner" cannot be checked because "closed" cannot be searched. The failed
          // status query must throw instead of being taken for an absent directory.
          closed.GetAttributes();
        } catch (const boost::filesystem::filesystem_error&) {
          std::_Exit(0);
        }
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(0), "");
}
