/*
 * Tests the reader of the NFS RPC statistics files on client and server, and the tables that name
 * NFSv4 operations. Read loads a file and Parse takes text directly. The first token of each line
 * is a label, mapped to its counters keyed by index. For labels beginning with "proc" the next
 * token is a count and is skipped, so indexes start after it. The tests cover the values read, the
 * conversion errors logged, lookups of absent labels, and how failed reads keep the read time,
 * interval and values of the last good read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcNetRpcNfs.h"
#include "system/linux/proc/nfs/Client.h"
#include "system/linux/proc/nfs/Server.h"

using System::Proc::ProcNetRpcNfs;
using TestSupport::LogCapture;
using Values = ProcNetRpcNfs::Values;
namespace Nfs = System::Proc::Nfs;
namespace pt = boost::posix_time;

namespace {
const std::string FIXTURES = DARNU_FIXTURES_DIR "/proc";
}

TEST(ProcNetRpcNfs, ReadsClientAndServerFilesUnderThePrefix) {
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "/nfs-client");
  ProcNetRpcNfs client(System::getFSPrefix() + "/proc/net/rpc/nfs");
  LogCapture capture(Common::Logging::debug);
  client.Read();
  const Values proc4 = client.GetValues("proc4");
  // "proc4 69 ..." skips the 69, so the 69 counters after it take indexes 0 to 68.
  EXPECT_EQ(proc4.size(), 69u) << "the count token 69 is skipped, 69 counters follow";
  EXPECT_EQ(proc4.at(Nfs::NFSPROC4_CLNT_NULL), 0u);
  EXPECT_EQ(proc4.at(Nfs::NFSPROC4_CLNT_READ), 5312u);
  EXPECT_EQ(proc4.at(Nfs::NFSPROC4_CLNT_WRITE), 2081u);
  EXPECT_EQ(proc4.at(Nfs::NFSPROC4_CLNT_SEQUENCE), 19876u);
  // "rpc" does not start with "proc", so its first token is index 0.
  EXPECT_EQ(client.GetValues("rpc"), (Values{{0, 20119}, {1, 3}, {2, 0}})) << "no count token on non-proc lines";
  EXPECT_EQ(client.GetValues("proc3").size(), 22u);

  ProcNetRpcNfs server(FIXTURES + "/nfs-server/proc/net/rpc/nfsd");
  server.Read();
  const Values ops = server.GetValues("proc4ops");
  EXPECT_EQ(ops.size(), 76u);
  EXPECT_EQ(ops.at(Nfs::OP_READ), 733u);
  EXPECT_EQ(ops.at(Nfs::OP_WRITE), 291u);
  EXPECT_EQ(ops.at(Nfs::OP_SEQUENCE), 2077u);
  EXPECT_EQ(server.GetValues("proc4"), (Values{{0, 2}, {1, 2090}})) << "NULL and COMPOUND calls";
  // The value at index 2 of "th" is written as "0.000"; conversion keeps the leading digits and
  // gives 0.
  EXPECT_EQ(server.GetValues("th").at(2), 0u) << "thread histogram \"0.000\" reads its leading digits";
  EXPECT_TRUE(capture.Entries().empty()) << "real files log nothing";
}

TEST(ProcNetRpcNfs, ParsesLinesAsTheKernelWritesThemAndSkipsBadTokens) {
  struct Case {
    std::string text;
    std::map<std::string, Values> expected;
    std::vector<std::string> errors;
    const char* why;
  };
  const std::string f = "/proc/net/rpc/nfs";
  // Field numbers count tokens after the label from 1, count token included. In "proc4 2 7 x 9"
  // the "x" is field 3 and the 9 keeps index 2; in "rpc -1 4" the "-1" is field 1 and the 4 keeps
  // index 1.
  const auto bad = [&](int field, const std::string& label, const std::string& reason) {
    return "Error processing file: " + f + ". Unable to convert field " + std::to_string(field) + " of line '" + label +
           "' to unsigned 64-bit integer. Error: " + reason;
  };
  const Case cases[] = {
      {"proc4 3 7 8 9\n", {{"proc4", {{0, 7}, {1, 8}, {2, 9}}}}, {}, "count token skipped"},
      {"proc4 5 7 8\n", {{"proc4", {{0, 7}, {1, 8}}}}, {}, "count not compared with the values"},
      {"rpc 6 0 0\n", {{"rpc", {{0, 6}, {1, 0}, {2, 0}}}}, {}, "token 1 is a value when the label is not proc*"},
      {"proc4 2 7 x 9\n",
       {{"proc4", {{0, 7}, {2, 9}}}},
       {bad(3, "proc4", "Failed to convert value 'x' to unsigned 64-bit integer.")},
       "bad token logged, later indexes not shifted"},
      {"rpc -1 4\n",
       {{"rpc", {{1, 4}}}},
       {bad(1, "rpc", "Failed to convert negative value to unsigned 64-bit integer.")},
       "a negative counter is not wrapped around"},
      {"rpc x y\n",
       {},
       {bad(1, "rpc", "Failed to convert value 'x' to unsigned 64-bit integer."),
        bad(2, "rpc", "Failed to convert value 'y' to unsigned 64-bit integer.")},
       "a line whose values all fail adds nothing"},
      {"rpc 1 2\nrpc 3 4 5\n", {{"rpc", {{0, 1}, {1, 2}}}}, {}, "first line of a label wins"},
      {"net\nproc4 7\nrpc 1\n", {{"rpc", {{0, 1}}}}, {}, "label only, or count only, is not stored"},
      {"\n\nrpc   1    2\n\n   \nnet 3\n", {{"rpc", {{0, 1}, {1, 2}}}, {"net", {{0, 3}}}}, {}, "blank runs and lines"},
      {"rpc 1\t2 3\n", {{"rpc", {{0, 1}, {1, 3}}}}, {}, "a tab is no separator: \"1\\t2\" reads as 1"},
      {"processes 5 6\n", {{"processes", {{0, 6}}}}, {}, "any label beginning with proc has a count token"},
      {"rpc 18446744073709551615 18446744073709551616\n",
       {{"rpc", {{0, 18446744073709551615u}}}},
       {bad(2, "rpc",
            "Failed to convert value '18446744073709551616' to unsigned 64-bit integer. Reason: Numerical result out "
            "of range")},
       "largest counter kept, one above it refused"},
      {"", {}, {}, "empty file"},
      {"rpc 1 2", {{"rpc", {{0, 1}, {1, 2}}}}, {}, "last line without a line break"},
  };
  // A new reader and capture per case keep values and logs apart.
  for (const auto& c : cases) {
    LogCapture capture(Common::Logging::debug);
    ProcNetRpcNfs reader(f);
    reader.Parse(c.text);
    EXPECT_EQ(reader.GetAllValues(), c.expected) << c.why;
    EXPECT_EQ(capture.Texts(Common::Logging::error), c.errors) << c.why;
    // Error lines are the only entries logged.
    EXPECT_EQ(capture.Entries().size(), c.errors.size()) << c.why;
  }
}

// Lookup is exact and case-sensitive; a "proc4" line with no values was never stored, so it is
// absent too.
TEST(ProcNetRpcNfs, AbsentLabelThrowsNamingLabelAndFile) {
  ProcNetRpcNfs reader("/proc/net/rpc/nfsd");
  reader.Parse("rpc 1 2\nproc4\n");
  for (const std::string label : {"proc4", "RPC", "proc4ops"}) {
    try {
      reader.GetValues(label);
      ADD_FAILURE() << label;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "The requested key '" + label + "' does not exist in the file /proc/net/rpc/nfsd");
    }
  }
}

TEST(ProcNetRpcNfs, ReadTimeAndFailedReadsKeepThePreviousReading) {
  TestSupport::TempDir dir;
  const auto file = dir.Write("nfs", "rpc 10 0 0\nproc4 2 5 6\n");
  TestSupport::ClockOverride clock(pt::time_from_string("2026-03-01 10:00:00.250000"));
  ProcNetRpcNfs reader(file.string());
  // Before any read the time is not-a-date-time and the interval zero.
  EXPECT_TRUE(reader.GetLastReadTime().is_not_a_date_time());
  EXPECT_EQ(reader.GetActualInterval(), pt::seconds(0));

  reader.Read();
  EXPECT_EQ(reader.GetActualInterval(), pt::seconds(0)) << "first read";
  EXPECT_EQ(reader.GetLastReadTime(), pt::time_from_string("2026-03-01 10:00:00.250000"));

  // 60.5 seconds later the rewritten file replaces every label, so proc4 from the first read is
  // gone.
  clock.Advance(pt::milliseconds(60500));
  dir.Write("nfs", "rpc 11 0 0\n");
  reader.Read();
  EXPECT_EQ(reader.GetActualInterval(), pt::milliseconds(60500));
  EXPECT_EQ(reader.GetValues("rpc").at(0), 11u);
  EXPECT_THROW(reader.GetValues("proc4"), std::runtime_error) << "each read replaces every label";

  // A file that disappears, or a directory in its place, fails the read and
  // leaves values, read time and interval of the last good read.
  const auto lastRead = reader.GetLastReadTime();
  clock.Advance(pt::seconds(60));
  std::filesystem::remove(file);
  // Round 0 meets the missing file and then puts a directory at the path; round 1 fails the same
  // way on that directory.
  for (int round = 0; round < 2; ++round) {
    try {
      reader.Read();
      ADD_FAILURE() << "read of a missing file";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to open file " + file.string() + " for reading.");
    }
    std::filesystem::create_directory(file);
  }
  EXPECT_EQ(reader.GetValues("rpc").at(0), 11u);
  EXPECT_EQ(reader.GetLastReadTime(), lastRead);
  EXPECT_EQ(reader.GetActualInterval(), pt::milliseconds(60500));

  // SetFilename points the same reader at a new file; the next good read measures 60 seconds from
  // the last good read.
  reader.SetFilename(dir.Write("nfsd", "proc4ops 1 9\n").string());
  reader.Read();
  EXPECT_EQ(reader.GetValues("proc4ops"), (Values{{0, 9}}));
  EXPECT_EQ(reader.GetActualInterval(), pt::seconds(60)) << "measured from the last successful read";
}

// The client table has 68 names for procedure numbers 0 to 67. The operation table has 77 entries:
// numbers 0 to 75 plus one name for OP_ILLEGAL, whose number 10044 lies outside the table, so that
// name is stored last.
TEST(NfsOperationTables, NamesFollowTheOperationNumbers) {
  ASSERT_EQ(Nfs::NFS4_PROC4_LABELS.size(), 68u);
  ASSERT_EQ(Nfs::NFS4_PROC4OPS_LABELS.size(), 77u);
  EXPECT_EQ(Nfs::NFSPROC4_CLNT_REMOVEXATTR, 67);
  EXPECT_EQ(Nfs::OP_REMOVEXATTR, 75);
  EXPECT_EQ(Nfs::OP_ILLEGAL, 10044);
  struct Row {
    int number;
    std::string name;
  };
  const Row client[] = {{Nfs::NFSPROC4_CLNT_NULL, "Null"},
                        {Nfs::NFSPROC4_CLNT_READ, "Read"},
                        {Nfs::NFSPROC4_CLNT_WRITE, "Write"},
                        {Nfs::NFSPROC4_CLNT_SETCLIENTID, "SetClientID"},
                        {Nfs::NFSPROC4_CLNT_LOOKUP_ROOT, "Lookup_Root"},
                        {Nfs::NFSPROC4_CLNT_DELEGRETURN, "DelegreTurn"},
                        {Nfs::NFSPROC4_CLNT_RELEASE_LOCKOWNER, "Release_Lockowner"},
                        {Nfs::NFSPROC4_CLNT_BIND_CONN_TO_SESSION, "Bind_Conn_to_Session"},
                        {Nfs::NFSPROC4_CLNT_REMOVEXATTR, "RemoveXAttr"}};
  for (const auto& row : client) {
    EXPECT_EQ(Nfs::NFS4_PROC4_LABELS[row.number], row.name) << row.number;
  }
  const Row server[] = {{Nfs::OP_0_UNUSED, "Op0_Unused"},
                        {Nfs::OP_ACCESS, "Access"},
                        {Nfs::OP_DELEGRETURN, "DelegreTurn"},
                        {Nfs::OP_READ, "Read"},
                        {Nfs::OP_SECINFO, "Secinfo"},
                        {Nfs::OP_SETCLIENTID, "SetClientId"},
                        {Nfs::OP_WRITE, "Write"},
                        {Nfs::OP_RELEASE_LOCKOWNER, "Release_LockOwner"},
                        {Nfs::OP_SEEK, "Seek"},
                        {Nfs::OP_REMOVEXATTR, "RemoveXAttr"}};
  for (const auto& row : server) {
    EXPECT_EQ(Nfs::NFS4_PROC4OPS_LABELS[row.number], row.name) << row.number;
  }
  EXPECT_EQ(Nfs::OP_READ, 25);
  EXPECT_EQ(Nfs::OP_WRITE, 38);
  EXPECT_STREQ(Nfs::NFS4_PROC4OPS_LABELS.back(), "Illegal") << "OP_ILLEGAL's name sits at the last position";
}
