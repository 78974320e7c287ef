/*
 * Checks ProcCpuinfo, which parses text in the cpuinfo format from a file path or through FromText
 * into text fields and topology counts, and whose validate(error) cross-checks those counts and
 * appends messages to error. Fixtures come either through XKT_FS_PREFIX and getFSPrefix or through
 * direct paths. X86Block generates processor blocks for chosen topologies. Tables cover
 * inconsistent counts, key matching and number parsing, where a bad number throws out of
 * construction. In every case the counts fit count = sockets × cores per socket × threads per core
 * when validation passes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "system/linux/FileSystemPrefix.h"
#include "system/linux/proc/ProcCpuinfo.h"

using System::Proc::ProcCpuinfo;
using TestSupport::ScopedEnv;
using TestSupport::TempDir;

namespace {

// The trailing slash lets fixture names be appended directly.
const std::string FIXTURES = std::string(DARNU_FIXTURES_DIR) + "/proc/";

// An x86 processor block with the topology lines the parser reads.
std::string X86Block(int processor, int socket, int core, int siblings, int cores) {
  // Each block ends with a blank line that separates processors, and keys are joined to values
  // with "\t: " as in the real file. The "model name" line also starts with "model", which the
  // X86HostFile test relies on.
  return "processor\t: " + std::to_string(processor) +
         "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
         "model name\t: Intel(R) Xeon(R) Gold 6248 CPU @ 2.50GHz\nstepping\t: 7\ncpu MHz\t\t: 2500.000\n"
         "physical id\t: " +
         std::to_string(socket) + "\nsiblings\t: " + std::to_string(siblings) +
         "\ncore id\t\t: " + std::to_string(core) + "\ncpu cores\t: " + std::to_string(cores) +
         "\nflags\t\t: fpu vme de pse\n\n";
}

// Validation enforces that validate returns true exactly when it leaves an empty string untouched,
// and it returns the collected text.
std::string Validation(const ProcCpuinfo& info) {
  std::string error;
  const bool ok = info.validate(error);
  EXPECT_EQ(ok, error.empty());
  return error;
}

}  // namespace

TEST(ProcCpuinfo, X86HostFile) {
  ScopedEnv prefix("XKT_FS_PREFIX", FIXTURES + "x86-host");
  // getFSPrefix picks up the variable set on the line above, so this resolves to the x86-host
  // fixture.
  const ProcCpuinfo info(System::getFSPrefix() + "/proc/cpuinfo");
  EXPECT_EQ(info.vendorID(), "GenuineIntel");
  EXPECT_EQ(info.family(), "6");
  EXPECT_EQ(info.model(), "85");  // the model name line does not overwrite it
  EXPECT_EQ(info.modelName(), "Intel(R) Xeon(R) Platinum 8259CL CPU @ 2.50GHz");
  EXPECT_EQ(info.stepping(), "7");
  EXPECT_EQ(info.speed(), "2499.998");
  // Here 1 socket × 1 core × 2 threads = 2, which matches the two processors, so validation stays
  // empty.
  EXPECT_EQ(info.count(), 2u);
  EXPECT_EQ(info.sockets(), 1u);
  EXPECT_EQ(info.coresPerSocket(), 1u);
  EXPECT_EQ(info.threadsPerCore(), 2u);
  EXPECT_EQ(info.siblings(), 2u);
  // x86 has no line whose whole key is "cpu", so this field stays empty.
  EXPECT_EQ(info.cpu(), "");
  EXPECT_EQ(Validation(info), "");
}

TEST(ProcCpuinfo, TwoSocketsOfEightCoresWithTwoThreads) {
  std::string text;
  int processor = 0;
  // With the thread loop outermost, processors 0 to 15 cover both sockets' cores once and 16 to 31
  // repeat them. Siblings 16 divided by cores 8 gives 2 threads, and 2 × 8 × 2 = 32.
  for (int thread = 0; thread < 2; ++thread) {
    for (int socket = 0; socket < 2; ++socket) {
      for (int core = 0; core < 8; ++core) {
        text += X86Block(processor++, socket, core, 16, 8);
      }
    }
  }
  const ProcCpuinfo info = ProcCpuinfo::FromText(text);
  EXPECT_EQ(info.count(), 32u);
  EXPECT_EQ(info.sockets(), 2u);
  EXPECT_EQ(info.coresPerSocket(), 8u);
  EXPECT_EQ(info.threadsPerCore(), 2u);
  // Core ids repeat across sockets: 8 distinct, each seen 4 times.
  EXPECT_EQ(info.coreData().size(), 8u);
  EXPECT_EQ(info.coreData().at("0"), 4u);
  EXPECT_EQ(Validation(info), "");
}

TEST(ProcCpuinfo, InconsistentCountsAreReported) {
  const struct {
    std::string text;
    std::uint32_t threads;
    std::string error;
    const char* why;
  } cases[] = {
      {X86Block(0, 0, 0, 12, 4), 1,
       "Calculated logical cpu count: 4 does not match: 1. Threads per core is not a multiple of two: 12/4.",
       "odd threads per core: not multiplied, and reported"},
      {X86Block(0, 0, 0, 3, 2), 1,
       "Calculated logical cpu count: 2 does not match: 1. Threads per core is not a multiple of two: 3/2.",
       "siblings not divisible by cores"},
      {X86Block(0, 0, 0, 2, 2) + X86Block(1, 0, 0, 2, 2) + "processor\t: 2\n", 1,
       "Unique Core ids(1) sum: 2 does not match expected logical cpus: 3. "
       "Calculated logical cpu count: 2 does not match: 3.",
       "a processor without core id: neither the distinct nor the summed core ids agree"},
      {X86Block(0, 0, 0, 4, 1) + X86Block(1, 0, 0, 4, 1), 4, "Calculated logical cpu count: 4 does not match: 2.",
       "four threads per core, only two processors listed"},
      {"", 1, "", "nothing read: all zero agrees"},
      {"processor\t: 0\ncpu cores\t: 4\n", 1,
       "Unique Core ids(0) sum: 0 does not match expected logical cpus: 1. "
       "Calculated logical cpu count: 0 does not match: 1.",
       "no siblings line: still one thread per core"},
  };
  for (const auto& c : cases) {
    const ProcCpuinfo info = ProcCpuinfo::FromText(c.text);
    EXPECT_EQ(info.threadsPerCore(), c.threads) << c.why;
    EXPECT_EQ(Validation(info), c.error) << c.why;
  }
}

TEST(ProcCpuinfo, MangledBlockWithoutSiblings) {
  // A block whose siblings, physical id and core id lines were lost in the
  // middle of the model name line.
  const ProcCpuinfo info(FIXTURES + "cpuinfo-no-siblings/proc/cpuinfo");
  EXPECT_EQ(info.count(), 1u);
  EXPECT_EQ(info.siblings(), 0u);
  EXPECT_EQ(info.coresPerSocket(), 1u);
  EXPECT_EQ(info.threadsPerCore(), 1u);
  EXPECT_EQ(Validation(info),
            "Unique Core ids(0) sum: 0 does not match expected logical cpus: 1. "
            "Calculated logical cpu count: 0 does not match: 1.");
}

TEST(ProcCpuinfo, ValidateAppendsBehindEarlierText) {
  // Siblings 12 and cores 4 fail as in the first row of the table above.
  const ProcCpuinfo info = ProcCpuinfo::FromText(X86Block(0, 0, 0, 12, 4));
  std::string error = "earlier.";
  EXPECT_FALSE(info.validate(error));
  // Messages are appended straight after the existing text, with no separator.
  EXPECT_EQ(error,
            "earlier.Calculated logical cpu count: 4 does not match: 1. "
            "Threads per core is not a multiple of two: 12/4.");
  // Siblings 1 and cores 1 give 1 × 1 × 1 = 1, which matches one processor, so the earlier text is
  // left unchanged.
  const ProcCpuinfo good = ProcCpuinfo::FromText(X86Block(0, 0, 0, 1, 1));
  error = "kept";
  EXPECT_TRUE(good.validate(error));
  EXPECT_EQ(error, "kept");
}

TEST(ProcCpuinfo, Arm64HasNoSockets) {
  const ProcCpuinfo info(FIXTURES + "cpuinfo-arm64/proc/cpuinfo");
  EXPECT_EQ(info.count(), 2u);
  // Without physical id lines the socket count is 0, so the computed count is 0 against 2
  // processors.
  EXPECT_EQ(info.sockets(), 0u);
  EXPECT_EQ(info.revision(), "1");  // "CPU revision" contains "revision"
  EXPECT_EQ(info.model(), "");
  EXPECT_EQ(Validation(info), "Calculated logical cpu count: 0 does not match: 2.");
}

TEST(ProcCpuinfo, PowerPcFields) {
  const ProcCpuinfo info(FIXTURES + "cpuinfo-ppc64/proc/cpuinfo");
  EXPECT_EQ(info.count(), 2u);
  EXPECT_EQ(info.cpu(), "POWER9 (architected), altivec supported");
  EXPECT_EQ(info.speed(), "800.000000");  // last block's clock, unit cut off
  EXPECT_EQ(info.revision(), "2.2 (pvr 004e 1202)");
  EXPECT_EQ(info.timebase(), 512000000u);
  EXPECT_EQ(info.platform(), "PowerNV");
  EXPECT_EQ(info.machine(), "PowerNV 9006-22P");
  EXPECT_EQ(info.firmware(), "OPAL");
  EXPECT_EQ(info.model(), "9006-22P");
}

TEST(ProcCpuinfo, KeyMatching) {
  const struct {
    std::string text;
    // A member-function pointer lets one table check several string getters, which are called
    // through .* below.
    std::string (ProcCpuinfo::*field)() const;
    std::string value;
    const char* why;
  } cases[] = {
      {"cpu MHz dynamic\t: 1200.000\n", &ProcCpuinfo::speed, "1200.000", "key containing cpu MHz"},
      {"CPU revision\t: 3\n", &ProcCpuinfo::revision, "3", "key containing revision"},
      {"CPU\t\t: POWER8\n", &ProcCpuinfo::cpu, "POWER8", "cpu in capitals"},
      {"cpuid level\t: 13\n", &ProcCpuinfo::cpu, "", "cpu must be the whole key"},
      {"clock\t\t: abc\n", &ProcCpuinfo::speed, "", "clock starting with a letter"},
      {"cpu MHz\t\t: 1.5\nclock\t: 2.5GHz\n", &ProcCpuinfo::speed, "2.5", "the later speed line wins"},
      {"model name\t: a:b\n", &ProcCpuinfo::modelName, "a", "value keeps its part before a colon"},
      {"model name\t:\nvendor_id :   AMD  \n", &ProcCpuinfo::vendorID, "AMD", "empty value ignored, blanks trimmed"},
  };
  for (const auto& c : cases) {
    const ProcCpuinfo info = ProcCpuinfo::FromText(c.text);
    EXPECT_EQ((info.*c.field)(), c.value) << c.why;
  }
}

TEST(ProcCpuinfo, BadNumbersLeaveTheConstructor) {
  // Numeric fields throw out of construction: invalid_argument for non-digits or an empty value,
  // and out_of_range for overflow. This differs from string fields, where an empty value is simply
  // skipped.
  EXPECT_THROW(ProcCpuinfo::FromText("siblings\t: many\n"), std::invalid_argument);
  EXPECT_THROW(ProcCpuinfo::FromText("timebase\t: \n"), std::invalid_argument);
  EXPECT_THROW(ProcCpuinfo::FromText("cpu cores\t: 99999999999999999999999\n"), std::out_of_range);
  try {
    ProcCpuinfo::FromText("siblings\t: many\n");
  } catch (const std::invalid_argument& e) {
    // The message is the one std::stoul reports, which shows that the field is converted with it.
    EXPECT_STREQ(e.what(), "stoul");
  }
  // Text after the leading digits is ignored, so "4 (of 8)" gives 4.
  EXPECT_EQ(ProcCpuinfo::FromText("cpu cores\t: 4 (of 8)\n").coresPerSocket(), 4u);
}

TEST(ProcCpuinfo, UnreadableFileKeepsDefaults) {
  TempDir dir;
  // A missing path and a directory both leave every default in place, and the all-zero counts pass
  // validation.
  for (const std::string& path : {dir.str() + "/missing", dir.str()}) {
    const ProcCpuinfo info(path);
    EXPECT_EQ(info.count(), 0u) << path;
    EXPECT_EQ(info.vendorID(), "") << path;
    std::string error;
    EXPECT_TRUE(info.validate(error)) << path;
  }
}

#if defined(__x86_64__) || defined(__i386__)
TEST(ProcCpuinfo, RealHostListsEveryOnlineProcessor) {
  const ProcCpuinfo info("/proc/cpuinfo");
  // On a real x86 host, the parsed count must equal the number of online processors reported by
  // sysconf.
  EXPECT_EQ(static_cast<long>(info.count()), ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_FALSE(info.vendorID().empty());
}
#endif
