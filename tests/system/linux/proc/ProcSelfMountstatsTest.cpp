/*
 * Tests the mountstats reader. Read loads the file named at construction or by SetFilename, and
 * Parse takes text directly. Both fill two maps keyed by mount point, a blank and the fs type: one
 * with every mount, one with mounts whose type contains "nfs" in any case, which also carry
 * per-operation counters. Fixture files cover nine-value and eight-value operation lines. Texts
 * built by NfsMount cover line rules, where operation sections end and the debug and fine log
 * lines. Other tests check the read interval under an overridden clock, clearing on a failed read
 * and the log output of a single NfsMountPoint.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcSelfMountstats.h"

using System::Proc::ProcSelfMountstats;
using System::Proc::Mount::MountPointOpStatistic;
using System::Proc::Mount::NfsMountPoint;
using TestSupport::LogCapture;
namespace pt = boost::posix_time;

namespace {

// Adjacent string literals are joined at compile time, so each subpath below must begin with "/".
const std::string FIXTURES = DARNU_FIXTURES_DIR "/proc";

// Lists keys in the map's iteration order. The expected lists are in byte order, so the tests
// depend on the maps being ordered.
std::vector<std::string> Keys(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) {
    keys.push_back(entry.first);
  }
  return keys;
}

// The first eight values of an operation line, in line order. The error count is read apart
// through HasErrors and GetErrors.
std::vector<std::uint64_t> Counters(const MountPointOpStatistic& s) {
  return {s.GetOperationCount(), s.GetRPCTransmissions(), s.GetTimeouts(),      s.GetSentBytes(),
          s.GetReceivedBytes(),  s.GetQueueTime(),        s.GetRoundTripTime(), s.GetExecutionTime()};
}

// An NFS mount block as the kernel writes it, with the given operation lines.
std::string NfsMount(const std::string& mountPoint, const std::vector<std::string>& operations,
                     const std::string& fsType = "nfs4") {
  // The device line has nine blank-separated tokens including statvers, as the fine trace shows.
  // The tab-indented opts and age rows come before the per-op header that opens the operation
  // section.
  std::string text = "device srv:/export mounted on " + mountPoint + " with fstype " + fsType + " statvers=1.1\n" +
                     "\topts:\trw,vers=4.2\n\tage:\t10\n\tper-op statistics\n";
  for (const auto& op : operations) {
    text += op + "\n";
  }
  // The closing empty line ends the operation section, the way the kernel separates mounts.
  return text + "\n";
}

}  // namespace

TEST(ProcSelfMountstats, ReadsAllMountsAndTheNfsOperationsOfAModernKernel) {
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "/mountstats-nfs4");
  ProcSelfMountstats reader(System::getFSPrefix() + "/proc/self/mountstats");
  reader.Read();
  EXPECT_EQ(Keys(reader.GetMountPoints()),
            (std::vector<std::string>{"/ rootfs", "/boot ext4", "/home nfs4", "/mnt/data nfs4", "/proc proc",
                                      "/proc/fs/nfsd nfsd", "/run tmpfs", "/var/lib/nfs/rpc_pipefs rpc_pipefs"}));
  EXPECT_EQ(Keys(reader.GetNfsMountPoints()),
            (std::vector<std::string>{"/home nfs4", "/mnt/data nfs4", "/proc/fs/nfsd nfsd"}));

  const auto data = reader.GetNfsMountPoints().at("/mnt/data nfs4");
  // Each map holds its own object for a mount, so changing one does not show through the other.
  EXPECT_NE(static_cast<const void*>(data.get()),
            static_cast<const void*>(reader.GetMountPoints().at("/mnt/data nfs4").get()))
      << "the two maps hold distinct objects";
  EXPECT_EQ(data->GetDeviceName(), "filer1:/export/data");
  EXPECT_EQ(data->GetMountPoint(), "/mnt/data");
  EXPECT_EQ(data->GetFSType(), "nfs4");
  EXPECT_EQ(Keys(data->GetStatistics()),
            (std::vector<std::string>{"CLOSE", "COMMIT", "GETATTR", "LAYOUTCOMMIT", "LOOKUP", "NULL", "OPEN",
                                      "OPEN_CONFIRM", "READ", "WRITE"}))
      << "names padded after their tab and names glued to it alike";
  const auto read = data->GetStatistic("READ");
  EXPECT_EQ(read.GetName(), "READ");
  // A nine-value line: the ninth value is the error count, so HasErrors is true even when that
  // count is 0.
  EXPECT_EQ(Counters(read), (std::vector<std::uint64_t>{1207, 1207, 0, 193120, 79101952, 11, 2301, 2420}));
  EXPECT_TRUE(read.HasErrors());
  EXPECT_EQ(read.GetErrors(), 0u);
  EXPECT_EQ(data->GetStatistic("WRITE").GetErrors(), 2u);
  EXPECT_EQ(data->GetStatistic("LOOKUP").GetErrors(), 88u);

  const auto home = reader.GetNfsMountPoints().at("/home nfs4");
  EXPECT_EQ(Counters(home->GetStatistic("READ")), (std::vector<std::uint64_t>{31, 31, 0, 4960, 1015808, 0, 44, 46}));
  // The operations of /home stop at the next device line, leaving three.
  EXPECT_EQ(home->GetStatistics().size(), 3u) << "operations end where the next mount starts";

  const auto nfsd = reader.GetNfsMountPoints().at("/proc/fs/nfsd nfsd");
  EXPECT_TRUE(nfsd->GetStatistics().empty());
  try {
    nfsd->GetStatistic("READ");
    ADD_FAILURE() << "no READ on the server's control mount";
  } catch (const std::runtime_error& e) {
    // GetStatistic throws std::runtime_error "<name> was not found" for a name the mount lacks.
    EXPECT_EQ(std::string(e.what()), "READ was not found");
  }
}

TEST(ProcSelfMountstats, EightValueOperationLinesCarryNoErrorCount) {
  ProcSelfMountstats reader(FIXTURES + "/mountstats-nfs3/proc/self/mountstats");
  reader.Read();
  EXPECT_EQ(Keys(reader.GetNfsMountPoints()), (std::vector<std::string>{"/archive nfs"}));
  EXPECT_EQ(reader.GetMountPoints().size(), 3u);
  const auto archive = reader.GetNfsMountPoints().at("/archive nfs");
  const auto read = archive->GetStatistic("READ");
  // 6627028432 is above 32 bits, so the counters hold 64-bit values.
  EXPECT_EQ(Counters(read), (std::vector<std::uint64_t>{201451, 201453, 2, 26592532, 6627028432, 980, 401227, 409830}));
  // Eight values give no error count: HasErrors is false and GetErrors reports 0.
  EXPECT_FALSE(read.HasErrors());
  EXPECT_EQ(read.GetErrors(), 0u);
  EXPECT_EQ(archive->GetStatistic("WRITE").GetSentBytes(), 1315840000u);
}

TEST(ProcSelfMountstats, LineRules) {
  const std::string nine = " 1 2 3 4 5 6 7 8 9";
  const std::string eight = " 1 2 3 4 5 6 7 8";
  struct Case {
    std::string text;
    std::vector<std::string> mounts;
    std::vector<std::string> nfsMounts;
    std::vector<std::string> readOps;  // operation names of the first NFS mount
    const char* why;
  };
  // The rules in these cases: a device line needs more than seven tokens. Per-op sections under
  // non-NFS mounts are skipped. The first line of a repeated operation wins. The first mount with
  // a repeated key stays, with only its own operations. A line of blanks closes the section. Ten
  // values are still accepted.
  const Case cases[] = {
      {"device srv:/x mounted on /m with fstype\n", {}, {}, {}, "seven tokens are no device line"},
      {"device a mounted on /a with fstype nfs\ndevice b mounted on /b with fstype nfs4\n"
       "device c mounted on /c with fstype NFS4\ndevice d mounted on /d with fstype nfsd\n"
       "device e mounted on /e with fstype ext4\ndevice f mounted on /f with fstype tmpfs\n"
       "device g mounted on /g with fstype rpc_pipefs\n",
       {"/a nfs", "/b nfs4", "/c NFS4", "/d nfsd", "/e ext4", "/f tmpfs", "/g rpc_pipefs"},
       {"/a nfs", "/b nfs4", "/c NFS4", "/d nfsd"},
       {},
       "types containing nfs in any case make NFS mounts"},
      {"device tmpfs mounted on /run with fstype tmpfs\n\tper-op statistics\n\t  READ: 1 2\n\tgarbage x y\n",
       {"/run tmpfs"},
       {},
       {},
       "per-op under a non-NFS mount and its lines are ignored"},
      {NfsMount("/m", {"\t        READ:" + nine, "\t        READ: 9 9 9 9 9 9 9 9 9"}),
       {"/m nfs4"},
       {"/m nfs4"},
       {"READ"},
       "first line of an operation wins"},
      {"DEVICE srv:/x mounted on /m with fstype nfs\n\tPER-OP statistics\n\tREAD:" + eight + "\n",
       {"/m nfs"},
       {"/m nfs"},
       {"READ"},
       "labels compared ignoring case"},
      {NfsMount("/m", {"\t        READ:" + nine}) + NfsMount("/m", {"\t       WRITE:" + nine}),
       {"/m nfs4"},
       {"/m nfs4"},
       {"READ"},
       "first mount of a key stays, the later one's operations are not kept"},
      {"device srv:/x mounted on /m with fstype nfs4\n\tper-op statistics\n   \n\t  READ: not numbers\n",
       {"/m nfs4"},
       {"/m nfs4"},
       {},
       "a line of blanks ends the operations"},
      {NfsMount("/m", {"\t        READ:" + eight + " 9 10"}), {"/m nfs4"}, {"/m nfs4"}, {"READ"}, "ten values"},
      {"", {}, {}, {}, "empty file"},
      {"\topts:\trw\n\tREAD: 1 2\n", {}, {}, {}, "no device lines"},
  };
  for (const auto& c : cases) {
    ProcSelfMountstats reader("/proc/self/mountstats");
    // None of these texts may throw. Every bad line is skipped or closes a section.
    ASSERT_NO_THROW(reader.Parse(c.text)) << c.why;
    EXPECT_EQ(Keys(reader.GetMountPoints()), c.mounts) << c.why;
    EXPECT_EQ(Keys(reader.GetNfsMountPoints()), c.nfsMounts) << c.why;
    if (!c.nfsMounts.empty()) {
      // The first NFS mount in key order is the only one whose operation names are compared.
      EXPECT_EQ(Keys(reader.GetNfsMountPoints().begin()->second->GetStatistics()), c.readOps) << c.why;
    }
  }

  ProcSelfMountstats reader("/proc/self/mountstats");
  reader.Parse(NfsMount(
      "/m", {"\t        READ:" + nine, "\t        READ: 9 9 9 9 9 9 9 9 9", "\t        OPEN:" + eight + " 9 10"}));
  const auto mount = reader.GetNfsMountPoints().at("/m nfs4");
  // The repeated READ line is ignored, so the count stays 1 from the first line.
  EXPECT_EQ(mount->GetStatistic("READ").GetOperationCount(), 1u);
  const auto open = mount->GetStatistic("OPEN");
  // OPEN has ten values. An error count is kept only when there are exactly nine.
  EXPECT_FALSE(open.HasErrors()) << "only a ninth value is an error count";
  EXPECT_EQ(open.GetErrors(), 0u);
  // The eighth value is the execution time, 8 here.
  EXPECT_EQ(open.GetExecutionTime(), 8u);
}

TEST(ProcSelfMountstats, LinesThatAreNotOperationsEndTheirSectionOnly) {
  struct Case {
    std::string line;
    std::string debug;  // empty: no debug line
    const char* why;
  };
  // Each debug line is this prefix, the offending line, ". Reason: " and the reason.
  const std::string end =
      "Mountstats parse - end of the operation statistics of /m at a line that is not an operation: ";
  const Case cases[] = {
      {"no device mounted on /x with fstype foo", "", "a note of the kernel is skipped without a word"},
      {"\t        WRITE: 1 2 3 4 5 6 7",
       end + "\t        WRITE: 1 2 3 4 5 6 7. Reason: Unexpected number of operation "
             "statistics (7) for: WRITE",
       "seven values"},
      {"\t        WRITE: 1 2 3 x 5 6 7 8",
       end + "\t        WRITE: 1 2 3 x 5 6 7 8. Reason: Failed to convert value 'x' to unsigned 64-bit integer.",
       "a value that does not convert"},
      {"device srv:/x mounted on /m with fstype",
       end + "device srv:/x mounted on /m with fstype. Reason: Failed to convert value 'srv:/x' to unsigned 64-bit "
             "integer.",
       "a seven-token device line inside the operations"},
      {"\t", end + "\t. Reason: Unexpected number of operation statistics (0) for: ", "a lone tab"},
  };
  // Any line that is not an operation closes the section for /m only, so COMMIT after it is lost.
  // The next device line starts /z, which parses normally. The kernel note closes the section too,
  // but logs nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Captures debug and above, so the checks see the section-end message.
    LogCapture capture(Common::Logging::debug);
    ProcSelfMountstats reader("/proc/self/mountstats");
    // The line, then a row that would be an operation if the section were
    // still open, then the next mount.
    ASSERT_NO_THROW(
        reader.Parse("device tmpfs mounted on /run with fstype tmpfs\n" +
                     NfsMount("/m", {"\t        READ: 1 2 3 4 5 6 7 8", c.line, "\t      COMMIT: 1 2 3 4 5 6 7 8"}) +
                     NfsMount("/z", {"\t        READ: 5 5 5 5 5 5 5 5"})));
    // /run tmpfs is in the mount map but never becomes an NFS mount.
    EXPECT_EQ(Keys(reader.GetMountPoints()), (std::vector<std::string>{"/m nfs4", "/run tmpfs", "/z nfs4"}));
    EXPECT_EQ(Keys(reader.GetNfsMountPoints().at("/m nfs4")->GetStatistics()), (std::vector<std::string>{"READ"}))
        << "what came before the line is kept, nothing after it";
    EXPECT_EQ(reader.GetNfsMountPoints().at("/z nfs4")->GetStatistic("READ").GetOperationCount(), 5u);
    const auto debug = capture.Texts(Common::Logging::debug);
    // Compares the whole debug list, so no second message appears.
    EXPECT_EQ(debug, c.debug.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.debug});
  }
}

TEST(ProcSelfMountstats, ReadLifecycle) {
  TestSupport::TempDir dir;
  const auto file = dir.Write("mountstats", NfsMount("/m", {"\t        READ: 1 2 3 4 5 6 7 8 9"}));
  // The reader takes its time from this overridden clock, so intervals are exact.
  TestSupport::ClockOverride clock(pt::time_from_string("2026-03-01 10:00:00"));
  ProcSelfMountstats reader(file.string());
  reader.Read();
  // The first read has no earlier read, so the interval is zero.
  EXPECT_EQ(reader.GetActualInterval(), pt::seconds(0));
  EXPECT_EQ(reader.GetLastReadTime(), pt::time_from_string("2026-03-01 10:00:00"));
  // Copies the map. The copy keeps the mount objects of this read.
  const auto previous = reader.GetNfsMountPoints();

  clock.Advance(pt::seconds(30));
  dir.Write("mountstats", NfsMount("/m", {"\t        READ: 5 2 3 4 5 6 7 8 9", "\t  WRITE: 1 2 3"}));
  // The three-value WRITE line only closes the section and does not throw.
  EXPECT_NO_THROW(reader.Read()) << "a short operation line ends its section only";
  EXPECT_EQ(reader.GetActualInterval(), pt::seconds(30));
  EXPECT_EQ(reader.GetNfsMountPoints().at("/m nfs4")->GetStatistic("READ").GetOperationCount(), 5u);
  // The reload builds new mount objects instead of updating the old ones, so the copy still shows
  // a count of 1.
  EXPECT_EQ(previous.at("/m nfs4")->GetStatistic("READ").GetOperationCount(), 1u)
      << "a copy of the previous maps keeps its mounts alive";

  std::filesystem::remove(file);
  try {
    reader.Read();
    ADD_FAILURE() << "missing file";
  } catch (const std::runtime_error& e) {
    // A missing file throws std::runtime_error with the path in the message.
    EXPECT_EQ(std::string(e.what()), "Unable to open file " + file.string() + " for reading.");
  }
  // The maps are empty after the failed read.
  EXPECT_TRUE(reader.GetMountPoints().empty());
  EXPECT_TRUE(reader.GetNfsMountPoints().empty());

  reader.SetFilename(FIXTURES + "/mountstats-nfs3/proc/self/mountstats");
  clock.Advance(pt::seconds(30));
  reader.Read();
  // The failed read happened at the same clock time as the second successful one, so both are 30
  // seconds before this read.
  EXPECT_EQ(reader.GetActualInterval(), pt::seconds(30));
  EXPECT_EQ(reader.GetNfsMountPoints().size(), 1u);
}

TEST(ProcSelfMountstats, ParseTraceAtFineSeverity) {
  LogCapture capture(Common::Logging::fine);
  ProcSelfMountstats reader("/proc/self/mountstats");
  // The trailing "  \n" is the blank line that ends the section in the trace.
  reader.Parse(NfsMount("/m", {"\t        READ: 1 2 3 4 5 6 7 8 9"}) + "  \n");
  EXPECT_EQ(capture.Texts(Common::Logging::fine),
            (std::vector<std::string>{
                "Mountstats parse - Label: device Index: 1 Field count: 9",
                "Mountstats parse - New Device - Name: srv:/export Mount Point: /m Filesystem Type: nfs4",
                // Detail lines are tab-separated: one token, trimmed at its ends only.
                "Mountstats parse - Label: opts:\trw,vers=4.2 Index: 1 Field count: 1",
                "Mountstats parse - Label: age:\t10 Index: 1 Field count: 1",
                "Mountstats parse - Label: per-op Index: 1 Field count: 2",
                "Mountstats parse - per-op found, NFS RPC operation statistics expected",
                "Mountstats parse - Label: READ: Index: 2 Field count: 11",
                "Mountstats parse - RPC operation statistics - Name: READ: Field Count: 10",
                "Mountstats parse - Label:  Index: 0 Field count: 0",
                "Mountstats parse - blank line, end of expected operation statistics",
            }));
  // Ten entries in all: the fine lines are the only output of this parse.
  EXPECT_EQ(capture.Entries().size(), 10u);
}

TEST(MountRecords, LogLinesAndStatisticValues) {
  NfsMountPoint mount("srv:/export", "/m", "nfs4");
  // The trailing colon of "WRITE:" is removed when the operation is stored, as the logged "Name:
  // WRITE" shows.
  mount.AddOperationStats("WRITE:", {1, 2, 3, 4, 5, 6, 7, 8, 9});
  mount.AddOperationStats("READ", {10, 20, 30, 40, 50, 60, 70, 80});
  {
    LogCapture capture(Common::Logging::info);
    // debug is below the capture's info threshold, so nothing is recorded.
    mount.log(Common::Logging::debug);
    EXPECT_TRUE(capture.Entries().empty()) << "below the threshold";
    mount.log(Common::Logging::warning);
    // Operations are logged in name order, READ before WRITE. An eight-value operation prints
    // "Errors: 0".
    EXPECT_EQ(capture.Texts(Common::Logging::warning), (std::vector<std::string>{"Moint point device name: srv:/export",
                                                                                 "Mount point: /m",
                                                                                 "Filesystem type: nfs4",
                                                                                 "Name: READ",
                                                                                 " Operation Count: 10",
                                                                                 " RPC Transmissions: 20",
                                                                                 " Timeouts: 30",
                                                                                 " Sent Bytes: 40",
                                                                                 " Received Bytes Count: 50",
                                                                                 " Queue Time: 60",
                                                                                 " Round Trip Time: 70",
                                                                                 " Execution Time: 80",
                                                                                 " Errors: 0",
                                                                                 "Name: WRITE",
                                                                                 " Operation Count: 1",
                                                                                 " RPC Transmissions: 2",
                                                                                 " Timeouts: 3",
                                                                                 " Sent Bytes: 4",
                                                                                 " Received Bytes Count: 5",
                                                                                 " Queue Time: 6",
                                                                                 " Round Trip Time: 7",
                                                                                 " Execution Time: 8",
                                                                                 " Errors: 9"}));
  }

  const MountPointOpStatistic fresh;
  EXPECT_EQ(fresh.GetName(), "");
  // A default statistic has an empty name and all counters at 0.
  EXPECT_EQ(Counters(fresh), std::vector<std::uint64_t>(8, 0));
  EXPECT_FALSE(fresh.HasErrors());
  EXPECT_EQ(fresh.GetErrors(), 0u);
  MountPointOpStatistic difference;
  difference.SetErrors(0);
  // HasErrors reports whether an error count was set, not whether it is nonzero.
  EXPECT_TRUE(difference.HasErrors()) << "a set error count, even 0, is a known one";
}
