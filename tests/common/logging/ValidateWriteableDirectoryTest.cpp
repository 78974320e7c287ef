// The log directory check that runs before the file sink is opened.

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/utils/ValidateWriteableDirectory.h"
#include "support/ErrorOf.h"
#include "support/TempDir.h"

using Common::Utils::ValidateWriteableDirectory;
using TestSupport::ReadFile;
namespace fs = std::filesystem;

namespace {

// Gathers the file names of the directory's direct entries into a sorted set. The tests use it to
// prove the check leaves no probe file behind.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Runs the check on a single path through TestSupport::ErrorOf, so each table row can compare its
// outcome with one expected sentence.
std::string ErrorOf(const std::string& directory) {
  return TestSupport::ErrorOf([&] { ValidateWriteableDirectory(directory); });
}

}  // namespace

// Each row is rejected with its own sentence, and the path is quoted exactly as it was given,
// trailing slash included. A path that runs through a regular file is reported as missing, while
// the file itself is reported as not a directory.
TEST(ValidateWriteableDirectory, RejectsWithTheExactSentence) {
  TestSupport::TempDir dir;
  const std::string file = dir.Write("plain", "x").string();
  const std::string missing = dir.str() + "/missing";
  struct Row {
    const char* why;
    std::string directory;
    std::string message;
  };
  const Row rows[] = {
      {"empty text", "", "The directory value is empty."},
      {"missing directory", missing, "The specified directory '" + missing + "' does not exist."},
      {"missing parent", missing + "/below/", "The specified directory '" + missing + "/below/' does not exist."},
      {"a file in the directory's place", file, "The specified directory '" + file + "' is not a directory."},
      {"a path through a file", file + "/sub", "The specified directory '" + file + "/sub' does not exist."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ErrorOf(row.directory), row.message) << row.why;
  }
  // This is checked after all the rows, so it shows that neither the missing row nor the
  // missing-parent row created the directory.
  EXPECT_FALSE(fs::exists(missing));  // never created
}

// The check passes both with and without a trailing slash. Afterwards only the file that was
// already there remains, so any probe the check writes is removed again.
TEST(ValidateWriteableDirectory, AcceptsAWritableDirectoryAndLeavesNothingBehind) {
  TestSupport::TempDir dir;
  dir.Write("existing.log", "x");
  EXPECT_NO_THROW(ValidateWriteableDirectory(dir.str()));
  EXPECT_NO_THROW(ValidateWriteableDirectory(dir.str() + "/"));
  EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"existing.log"});
}

// Each row plants a plain file or a symlink named writeTest in the log directory. The check must
// still accept the directory without following, truncating, replacing or deleting that entry.
TEST(ValidateWriteableDirectory, NeverTouchesAnEntryPlantedUnderTheProbeName) {
  struct Row {
    const char* why;
    bool symlink;
    bool targetExists;
  };
  const Row rows[] = {
      {"existing file named writeTest keeps its content", false, true},
      {"symlink named writeTest: its target is not truncated", true, true},
      {"dangling symlink named writeTest: its target is not created", true, false},
  };
  for (const auto& row : rows) {
    TestSupport::TempDir dir;
    // The log directory is nested so the symlink target "outside" lies beside it rather than in
    // it, and Entries(logDir) sees only writeTest.
    const fs::path logDir = dir.path() / "log";
    fs::create_directory(logDir);
    const fs::path target = dir.path() / "outside";
    if (row.targetExists) {
      dir.Write("outside", "keep");
    }
    if (row.symlink) {
      fs::create_symlink(target, logDir / "writeTest");
    } else {
      dir.Write("log/writeTest", "keep");
    }

    EXPECT_NO_THROW(ValidateWriteableDirectory(logDir.string())) << row.why;

    // writeTest stays the only entry and keeps its kind. The target exists afterwards only if it
    // existed before, so a dangling link was not followed to create its target.
    EXPECT_EQ(Entries(logDir), std::set<std::string>{"writeTest"}) << row.why;
    EXPECT_EQ(fs::is_symlink(logDir / "writeTest"), row.symlink) << row.why;
    EXPECT_EQ(fs::exists(target), row.targetExists) << row.why;
    if (row.targetExists) {
      // For a symlink the kept text is read through the target. For a plain file it is read from
      // the planted file itself.
      EXPECT_EQ(ReadFile(row.symlink ? target : logDir / "writeTest"), "keep") << row.why;
    }
  }
}

TEST(ValidateWriteableDirectory, ReportsADirectoryTheProcessCannotWriteTo) {
  TestSupport::TempDir dir;
  // Root may write anywhere: check from a child that has dropped to nobody.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  // The parent computes the expected text, and the child compares against it; the child can only
  // report back through its exit status.
  const std::string expected = "Unable to write to the directory '" + dir.str() + "'";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid must come before setuid, because once the user ID is dropped the process may no
    // longer change its group. A failed drop exits 3 so it is not mistaken for a result of the
    // check.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    // _exit ends the child without running exit handlers, so only the status code reaches the
    // parent. Exit 0 means exactly the expected error, 1 means another error text, and 2 means the
    // directory was accepted.
    try {
      ValidateWriteableDirectory(dir.str());
    } catch (const std::runtime_error& e) {
      ::_exit(e.what() == expected ? 0 : 1);
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: other text, 2: accepted, 3: could not drop privileges";
  // The refused write must also leave the directory empty.
  EXPECT_TRUE(Entries(dir.path()).empty());
}
