/*
 * Tests host-identity helpers: kernel release parsing and the version-based format decisions, the
 * uname record, os-release lookup under the prefix, and page-size parsing. Kernel turns a release
 * string into one integer and compares it with fixed thresholds. When the string cannot be parsed,
 * the number is 0, which counts as the oldest kernel. Uname and PageSize call replaceable
 * functions, set through SetUnameFunction and SetRunner; each test resets them to nullptr
 * afterwards so the real system is used again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <sys/utsname.h>
#include <unistd.h>

#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "system/linux/utility/Kernel.h"
#include "system/linux/utility/OSRelease.h"
#include "system/linux/utility/PageSize.h"
#include "system/linux/utility/Uname.h"

using namespace System::Utility;
using Common::Logging::debug;
using Common::Logging::error;
using TestSupport::LogCapture;

// The expected numbers are major<<16 + minor<<8 + patch: 5.4.0 gives 327680 + 1024 = 328704. The
// cases expect the older stat format only below 2.6.33, and 14, 18 or 20 diskstats fields below
// 4.18, from 4.18, and from 5.5.
TEST(Kernel, VersionNumbersAndFormatDecisions) {
  struct Case {
    std::string release;
    std::int64_t number;
    bool oldStat;
    std::size_t diskFields;
    const char* why;
  };
  const Case cases[] = {
      {"5.4.0-42-generic", 328704, false, 18, "distribution suffix dropped"},
      {"4.18.0-305.el8.x86_64", 266752, false, 18, "first 4.18"},
      {"5.5.0", 328960, false, 20, "first 5.5"},
      {"2.6.32-754.el6.x86_64", 132640, true, 14, "before 2.6.33"},
      {"2.6.33", 132641, false, 14, "2.6.33 itself is new"},
      {"5.10.0+", 330240, false, 20, "patch 0+ reads as 0"},
      {"5.4.260", 328959, false, 18, "patch capped: stays below 5.5.0"},
      {"4.9.337", 264703, false, 14, "patch capped at 255: below 4.10.0"},
      {"6.1.0-28-amd64.extra.pieces", 393472, false, 20, "further pieces ignored"},
  };
  for (const auto& c : cases) {
    Kernel kernel(c.release);
    EXPECT_EQ(kernel.GetCurrentKernel(), c.number) << c.why;
    EXPECT_EQ(kernel.isOldProcStatFormat(), c.oldStat) << c.why;
    EXPECT_EQ(kernel.expectedProcDiskstatsFieldCount(), c.diskFields) << c.why;
  }
  // With the patch capped at 255, 4.9.337 becomes 264703, just below 4.10.0 at 264704, so a large
  // patch never passes the next minor.
  EXPECT_LT(ConvertToKernelVersion("4.9.337"), ConvertToKernelVersion("4.10.0"));
}

TEST(Kernel, UndeterminedKernelCountsAsVeryOld) {
  // The inputs have two parts, none, no digits, or a major too large to convert. Kernel turns each
  // into 0, while ConvertToKernelVersion itself throws, as checked after the loop.
  for (const std::string release : {"3.10", "", "x.y.z", "99999999999.1.1"}) {
    LogCapture capture(debug);
    Kernel kernel(release);
    EXPECT_EQ(kernel.GetCurrentKernel(), 0) << release;
    EXPECT_TRUE(capture.Contains(debug, "Kernel: Unknown kernel detected.")) << release;
    // Cleared so the comparison sees only the two decision messages.
    capture.Clear();
    EXPECT_TRUE(kernel.isOldProcStatFormat());
    EXPECT_EQ(kernel.expectedProcDiskstatsFieldCount(), 14u);
    EXPECT_EQ(capture.Texts(debug), (std::vector<std::string>{
                                        "proc stat version check: pre-2.6.33 linux kernel detected.",
                                        "proc diskstats version check: pre-4.18.0 linux kernel detected."}));
  }
  EXPECT_THROW(ConvertToKernelVersion("3.10"), std::invalid_argument);
  EXPECT_THROW(ConvertToKernelVersion("99999999999.1.1"), std::out_of_range);
}

namespace {
int FailingUname(struct utsname*) { return -1; }
int EmptyDomainUname(struct utsname* record) {
  // Zeroing first leaves every field not copied below, including any domain field, empty and
  // terminated.
  std::memset(record, 0, sizeof(*record));
  std::strcpy(record->sysname, "Linux");
  std::strcpy(record->nodename, "node1");
  std::strcpy(record->release, "5.15.0-1-amd64");
  std::strcpy(record->version, "#1 SMP");
  std::strcpy(record->machine, "x86_64");
  return 0;
}
}  // namespace

TEST(Uname, RecordAndFailure) {
  LogCapture capture(debug);
  Uname::SetUnameFunction(&EmptyDomainUname);
  Uname record;
  EXPECT_EQ(record.getNodeName(), "node1");
  std::ostringstream text;
  // The final blank separates the machine field from the empty domain.
  text << record;
  // Five blanks between six fields, none at the end, even with an empty domain.
  EXPECT_EQ(text.str(), "Linux node1 5.15.0-1-amd64 #1 SMP x86_64 ");
  EXPECT_TRUE(capture.Contains(debug, text.str()));
  // The default Kernel reads its release through the same hook: 5.15.0 gives 327680 + 3840 =
  // 331520.
  EXPECT_EQ(Kernel().GetCurrentKernel(), (5 << 16) + 15 * 256);

  Uname::SetUnameFunction(&FailingUname);
  capture.Clear();
  try {
    Uname failing;
    // Reached only if construction did not throw.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "uname() failed");
  }
  EXPECT_TRUE(capture.Contains(error, "uname() failed"));
  EXPECT_EQ(Kernel().GetCurrentKernel(), 0);  // a failed uname is an undetermined kernel
  // Resets the hook so the real uname below and later tests use the system call.
  Uname::SetUnameFunction(nullptr);

  struct utsname real {};
  ASSERT_EQ(::uname(&real), 0);
  EXPECT_EQ(Uname().getRelease(), real.release);
}

TEST(OSRelease, ReadsUnderThePrefix) {
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", std::string(DARNU_FIXTURES_DIR) + "/utility/os-release");
  OSRelease release;
  EXPECT_EQ(release.GetValue("NAME"), "Debian GNU/Linux");
  EXPECT_EQ(release.GetValue("VERSION_ID"), "12");
  EXPECT_EQ(release.GetValue("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  std::ostringstream text;
  text << release;
  EXPECT_EQ(text.str(), release.ToString());

  // The inner ScopedEnv overrides the outer one; with no file under the new prefix, construction
  // throws.
  TestSupport::ScopedEnv missing("XKT_FS_PREFIX", "/nonexistent");
  EXPECT_THROW(OSRelease(), std::runtime_error);
}

namespace {
// Fake runner state: the output to return, and the last command received, for checking.
std::string g_output;
std::string g_command;
std::string FakeRunner(std::string command) {
  g_command = command;
  return g_output;
}
}  // namespace

TEST(PageSize, ParsesTheQueryOutput) {
  LogCapture capture;
  PageSize::SetRunner(&FakeRunner);
  g_output = "4096\n";
  // The trailing line feed from the command output is accepted.
  EXPECT_EQ(PageSize().GetPageSize(), 4096u);
  EXPECT_EQ(g_command, "/usr/bin/getconf PAGESIZE");
  g_output = "";
  // Empty output gives 0 with no log entry at all, unlike unparsable output, which logs one error.
  EXPECT_EQ(PageSize().GetPageSize(), 0u);
  EXPECT_TRUE(capture.Entries().empty());
  g_output = "unknown\n";
  EXPECT_EQ(PageSize().GetPageSize(), 0u);
  EXPECT_EQ(capture.Texts(error),
            (std::vector<std::string>{"Failed to determine system page size. Reason: Failed to convert value "
                                      "'unknown\n' to unsigned 64-bit integer."}));
  PageSize::SetRunner(nullptr);
  // With no runner installed, the real query must agree with sysconf.
  EXPECT_EQ(PageSize().GetPageSize(), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}
