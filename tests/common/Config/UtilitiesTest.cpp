/*
 * Tests the process-wide root configuration directory. Setting a directory stores the text with
 * one '/' appended unless the text already ends in a separator. Unset or empty text makes the
 * getter return a fixed default and log it once at debug. Each test holds a scoped guard, so the
 * stored value does not pass from one test to the next.
 */
#include "common/Config/Utilities.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ProcessState.h"

namespace {

using Common::Config::GetRootConfigurationDirectory;
using Common::Config::SetRootConfigurationDirectory;
using Common::Logging::debug;

// The exact debug text expected when the default is returned; its path matches the default the
// getter yields.
const std::string DEFAULT_LINE = "Configuration file path: /etc/darnu/collector/";

// Each case starts and ends with the process-wide directory unset.

struct SetCase {
  const char* why;
  std::string given;
  std::string stored;
};

TEST(RootConfigurationDirectory, SetAddsOneTrailingSeparator) {
  const TestSupport::ScopedRootConfigurationDirectory unset;
  const std::vector<SetCase> cases{
      {"separator appended", "/etc/x", "/etc/x/"},
      {"slash kept", "/etc/x/", "/etc/x/"},
      {"backslash kept, nothing appended", "C:\\darnu\\", "C:\\darnu\\"},
      {"relative stays relative", "conf", "conf/"},
      {"current directory", ".", "./"},
  };
  // The capture starts before the first set, so a line logged by either the set or the get would
  // fail the final check.
  TestSupport::LogCapture capture;
  for (const auto& c : cases) {
    SetRootConfigurationDirectory(c.given);
    // Each get follows its own set, so it sees only that case's stored form: "conf" becomes
    // "conf/", while "C:\\darnu\\" already ends in a backslash and gets nothing added.
    EXPECT_EQ(GetRootConfigurationDirectory(), c.stored) << c.why;
  }
  EXPECT_TRUE(capture.AllTexts().empty()) << "a set directory is returned silently";
}

TEST(RootConfigurationDirectory, DefaultIsStoredAndLoggedOnce) {
  const TestSupport::ScopedRootConfigurationDirectory unset;
  TestSupport::LogCapture capture;
  // The second call returns the same default but must not log again, so exactly one entry is
  // captured.
  EXPECT_EQ(GetRootConfigurationDirectory(), "/etc/darnu/collector/");
  EXPECT_EQ(GetRootConfigurationDirectory(), "/etc/darnu/collector/");
  EXPECT_EQ(capture.Entries(), (std::vector<TestSupport::LogCapture::Entry>{{debug, DEFAULT_LINE}}));
}

TEST(RootConfigurationDirectory, EmptyTextFallsBackToTheDefault) {
  const TestSupport::ScopedRootConfigurationDirectory unset;
  SetRootConfigurationDirectory("/etc/x");
  // Empty text after a real path clears that path instead of being ignored or stored as "/".
  SetRootConfigurationDirectory("");
  // The capture starts after both sets, so only the getter's lines are counted.
  TestSupport::LogCapture capture;
  EXPECT_EQ(GetRootConfigurationDirectory(), "/etc/darnu/collector/");
  EXPECT_EQ(GetRootConfigurationDirectory(), "/etc/darnu/collector/");
  EXPECT_EQ(capture.Count(debug, DEFAULT_LINE), 1u);
}

TEST(RootConfigurationDirectory, DefaultLineIsBelowTheInfoThreshold) {
  const TestSupport::ScopedRootConfigurationDirectory unset;
  // With the threshold at info, the default's debug line is dropped, so nothing is captured
  // although the default is still returned.
  TestSupport::LogCapture capture(Common::Logging::info);
  EXPECT_EQ(GetRootConfigurationDirectory(), "/etc/darnu/collector/");
  EXPECT_TRUE(capture.AllTexts().empty());
}

}  // namespace
