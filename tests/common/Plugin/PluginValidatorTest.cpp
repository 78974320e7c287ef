/*
 * Tests PluginValidator, which runs a command as a plug-in named PluginValidation, checks each
 * output line, prints a block with the valid and invalid counts and returns whether the run
 * passed. Each row writes a script or points at a missing path, then compares the verdict, the
 * printed block and the single error line logged, if any.
 */
#include "common/Plugin/PluginValidator.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "PluginTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using Common::Logging::error;
using Common::Plugin::PluginValidator;

constexpr const char* VALID_LINE = R"({"groupName": "G", "metrics": [{"metricName": "m", "value": 1}]})";

// The exact printed text, including the differing indentation of the two count lines.
std::string Block(int valid, int invalid) {
  return "Plugin test validation complete\n    Valid message count: " + std::to_string(valid) +
         "\n  Invalid message count: " + std::to_string(invalid) + "\n";
}

class PluginValidatorTest : public ::testing::Test {
 protected:
  // Each call overwrites the same plugin.sh.
  std::string Script(const std::string& body) { return PluginTest::WriteScript(m_temp.path() / "plugin.sh", body); }

  TestSupport::TempDir m_temp;
  PluginTest::ConfigDirectory m_config{m_temp};
  TestSupport::LogCapture m_log{Common::Logging::debug};
};

TEST_F(PluginValidatorTest, VerdictAndPrintedCounts) {
  const std::string valid = std::string("echo '") + VALID_LINE + "'\n";
  struct Row {
    const char* reason;
    std::string body;  // empty: the command does not exist
    bool passed;
    std::string printed;
    std::string loggedError;  // start of an error line the run logs
  };
  // A line without metrics fails the schema, and a line that is not JSON fails parsing; either one
  // makes the verdict false while the valid lines are still counted. Printing nothing also fails,
  // with both counts 0.
  const Row rows[] = {
      {"only valid lines", valid + valid, true, Block(2, 0), ""},
      {"blank lines count for nothing", "echo\n" + valid + "echo\necho\n", true, Block(1, 0), ""},
      {"one line fails the schema: reported", valid + "echo '{\"groupName\": \"G\"}'\n" + valid, false, Block(2, 1),
       "JSON output from plugin PluginValidation is not valid.\nError(s): "},
      {"one line is not JSON", valid + "echo 'oops'\n", false, Block(1, 1),
       "Failed to parse output oops from plugin PluginValidation"},
      {"nothing printed: the run failed", "exit 0\n", false, Block(0, 0), "Empty output from plugin PluginValidation"},
      {"the command does not exist", "", false, Block(0, 0),
       "Data collection has failed for plugin with name PluginValidation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    m_log.Clear();
    // missing.sh is never written, so an empty body runs a command that does not exist.
    std::string command = (m_temp.path() / "missing.sh").string();
    if (!row.body.empty()) {
      command = Script(row.body);
    }
    std::ostringstream out;
    EXPECT_EQ(PluginValidator(command).validate(out), row.passed);
    EXPECT_EQ(out.str(), row.printed);
    if (row.loggedError.empty()) {
      EXPECT_TRUE(m_log.Texts(error).empty());
    } else {
      const auto errors = m_log.Texts(error);
      ASSERT_EQ(errors.size(), 1u);
      // rfind(prefix, 0) == 0 tests only the start of the line, because the full message continues
      // with details such as the schema errors.
      EXPECT_EQ(errors[0].rfind(row.loggedError, 0), 0u) << errors[0];
    }
  }
}

// A path the file system refuses to look up makes the instance throw; the
// test reports a failure instead of ending the process.
TEST_F(PluginValidatorTest, ExceptionOfTheRunIsAFailure) {
  // A single 5000-character path component is longer than file systems accept for a name. validate
  // still returns false and prints zero counts instead of letting the exception escape.
  const std::string tooLong = (m_temp.path() / std::string(5000, 'p')).string();
  std::ostringstream out;
  EXPECT_FALSE(PluginValidator(tooLong).validate(out));
  EXPECT_EQ(out.str(), Block(0, 0));
  const auto errors = m_log.Texts(error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Plugin test of " + tooLong + " failed. Error: ", 0), 0u);
}

TEST_F(PluginValidatorTest, PrintsOnStandardOutput) {
  const std::string command = Script(std::string("echo '") + VALID_LINE + "'\n");
  ::testing::internal::CaptureStdout();
  // validate without an argument writes the block to standard output.
  const bool passed = PluginValidator(command).validate();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), Block(1, 0));
  EXPECT_TRUE(passed);
}

}  // namespace
