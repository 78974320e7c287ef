/*
 * Checks ReadWholeFile, which returns a status, an errno value and the content, together with
 * three readers built on the same outcome. ReadProcFile gives the content or an empty string.
 * ReadFileOrThrow throws one open-failure message for any failure. ReadFileChecked fills its
 * output and returns whether the read succeeded, but throws std::system_error when the read itself
 * fails. A forked, unprivileged child shows that a permission denial counts as a failure to open.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "support/ErrorOf.h"
#include "support/TempDir.h"
#include "system/linux/proc/ProcFile.h"
#include "system/linux/proc/ReadFileChecked.h"

using System::Proc::FileReadStatus;
using System::Proc::ReadWholeFile;
using TestSupport::ErrorOf;
using TestSupport::TempDir;

TEST(ProcFile, OutcomesOfAWholeFileRead) {
  TempDir dir;
  // Larger than one read, so the content is put together from several.
  std::string large;
  // The loop builds at least 200000 bytes of numbered lines.
  for (int i = 0; large.size() < 200000; ++i) {
    large += "line " + std::to_string(i) + "\n";
  }
  dir.Write("large", large);
  dir.Write("empty", "");
  std::filesystem::create_directory(dir.path() / "directory");
  const struct {
    std::string name;
    FileReadStatus status;
    int error;
    std::string content;
    const char* why;
  } cases[] = {
      {"large", FileReadStatus::OK, 0, large, "read to the end, not to a reported size"},
      {"empty", FileReadStatus::OK, 0, "", "an empty file is read, not failed"},
      {"missing", FileReadStatus::CANNOT_OPEN, ENOENT, "", "absent"},
      {"directory", FileReadStatus::READ_FAILED, EISDIR, "", "opens, then fails on read"},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / c.name).string();
    const auto result = ReadWholeFile(path);
    EXPECT_EQ(result.status, c.status) << c.why;
    EXPECT_EQ(result.error, c.error) << c.why;
    EXPECT_EQ(result.content, c.content) << c.why;

    // The readers' adapters over the same outcome.
    EXPECT_EQ(System::Proc::ReadProcFile(path), c.content) << c.why;
    const bool ok = c.status == FileReadStatus::OK;
    // ErrorOf returns the thrown message, or an empty string when nothing is thrown. A missing
    // file and a failed read both give the same "Unable to open" text.
    EXPECT_EQ(ErrorOf([&] { System::Proc::ReadFileOrThrow(path); }),
              ok ? "" : "Unable to open file " + path + " for reading.")
        << c.why;
    // The "stale" seed shows that the output is overwritten even when the file cannot be opened:
    // it becomes empty for the missing file.
    std::string checked = "stale";
    if (c.status == FileReadStatus::READ_FAILED) {
      EXPECT_THROW(System::Proc::ReadFileChecked(path, checked), std::system_error) << c.why;
    } else {
      EXPECT_EQ(System::Proc::ReadFileChecked(path, checked), ok) << c.why;
      EXPECT_EQ(checked, c.content) << c.why;
    }
  }
}

// The tests run as root, which opens any file: an unprivileged child shows
// that a file the agent may not read counts as one that cannot be opened.
TEST(ProcFile, FileThatMayNotBeReadCannotBeOpened) {
  TempDir dir;
  ::chmod(dir.str().c_str(), 0755);
  // The directory is opened to mode 0755 so the child can reach the file, and the file's mode is
  // then cleared.
  const std::string path = dir.Write("secret", "x\n").string();
  ::chmod(path.c_str(), 0);
  // The child exits with 3 if it cannot drop its ids, with 4 on a wrong outcome, and with 0 only
  // on CANNOT_OPEN with EACCES and empty content.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
          std::_Exit(3);
        }
        const auto result = ReadWholeFile(path);
        std::_Exit(
            result.status == FileReadStatus::CANNOT_OPEN && result.error == EACCES && result.content.empty() ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}
