/*
 * Runs real shell-script plug-ins through Instance and checks the return of doDataCollection, the
 * messages and bad count it keeps, its state, its log lines and what it leaves behind. The fixture
 * points TMPDIR at a private directory for the standard error files and unsets the disable
 * variable, so capture is on unless a test sets it; TmpIsEmpty then shows each run removed its
 * file. PrintingPlugin controls the output byte for byte. /proc/self/fd counts and waitpid show
 * that failed or interrupted runs leak no descriptor and no child.
 */
#include "common/Plugin/Instance.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "PluginTestSupport.h"
#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/ProcessState.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::warning;
using Common::Plugin::Instance;
using Common::Plugin::State;
using nlohmann::json;
using PluginTest::WriteFile;
using PluginTest::WriteScript;

constexpr const char* NAME = "probe";
constexpr const char* VALID = R"({"groupName": "G", "metrics": [{"metricName": "m", "value": 1}]})";

// The iterator's own descriptor is open during every count, so comparing two counts taken this way
// cancels it out.
std::size_t OpenDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// True when this process has no child left, running or zombie.
bool NoChildLeft() {
  int status = 0;
  // With WNOHANG, waitpid(-1) returns 0 while a child runs and a pid for a zombie. Only ECHILD
  // means that no child exists at all.
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Compact dumps compare messages as text and print readably when a test fails.
std::vector<std::string> Dumps(const std::vector<json>& messages) {
  std::vector<std::string> dumps;
  for (const auto& message : messages) {
    dumps.push_back(message.dump());
  }
  return dumps;
}

class InstanceTest : public ::testing::Test {
 protected:
  // Standard error files go below the test's own directory.
  TestSupport::TempDir m_temp;
  // Creates the directory before m_tmpdir points TMPDIR at it. Member order here is the order of
  // these steps.
  fs::path m_tmp = [this] {
    fs::create_directory(m_temp.path() / "tmp");
    return m_temp.path() / "tmp";
  }();
  TestSupport::ScopedEnv m_tmpdir{"TMPDIR", m_tmp.string()};
  // Clearing the variable keeps a value set outside the test from switching capture off.
  TestSupport::ScopedEnv m_noDisable{"XKT_PLUGIN_DISABLE_STDERR", std::nullopt};
  PluginTest::ConfigDirectory m_config{m_temp};

  // A plug-in that prints the given text exactly.
  std::string PrintingPlugin(const std::string& file, const std::string& output) {
    const std::string data = WriteFile(m_temp.path() / (file + ".out"), output);
    // The data is written to a file exactly as given, and exec cat makes the script's process
    // print it unchanged, including blank lines and a missing final newline.
    return WriteScript(m_temp.path() / file, "exec cat '" + data + "'\n");
  }

  bool TmpIsEmpty() const { return fs::is_empty(m_tmp); }
};

TEST_F(InstanceTest, OutputLinesAreParsedValidatedAndCounted) {
  // A line of over 200000 bytes must be put together from several reads before it is parsed.
  const std::string longName(200000, 'x');  // far more than one read of the pipe
  const std::string longLine = R"({"groupName": "G", "metrics": [{"metricName": ")" + longName + R"(", "value": 2}]})";
  const std::string missingMetricsReport =
      "JSON output from plugin probe is not valid.\nError(s): JSON validation error(s):\n"
      "Error #1\n context: <root>/\n description: Missing required property 'metrics'.\n";
  const std::string bareNumberReport =
      "JSON output from plugin probe is not valid.\nError(s): JSON validation error(s):\n"
      "Error #1\n context: <root>/\n description: Value type not permitted by 'type' constraint.\n";

  struct Row {
    const char* reason;
    std::string output;
    std::vector<std::string> messages;  // compact dumps
    std::uint64_t bad;
    std::vector<std::string> errors;
  };
  const std::string valid = json::parse(VALID).dump();
  // Traced mixed row: VALID is kept, "not json" fails to parse, the blank line is skipped,
  // {"groupName": "G"} fails the schema, and the padded last VALID without a newline is kept. That
  // gives 2 messages and 2 bad lines.
  const std::vector<Row> rows = {
      {"one valid line between blank lines", "\n\n" + std::string(VALID) + "\n\n", {valid}, 0, {}},
      {"only newlines: output, but no message", "\n\n\n", {}, 0, {}},
      {"two values on one line", "{} {}\n", {}, 1, {"Failed to parse output {} {} from plugin probe"}},
      {"bare number parses, the schema refuses it", "42\n", {}, 1, {bareNumberReport}},
      {"mixed, last line without newline",
       std::string(VALID) + "\nnot json\n\n{\"groupName\": \"G\"}\n  " + VALID + "  ",
       {valid, valid},
       2,
       {"Failed to parse output not json from plugin probe", missingMetricsReport}},
      {"a line longer than one read", longLine + "\n", {json::parse(longLine).dump()}, 0, {}},
  };
  for (const auto& row : rows) {
    TestSupport::LogCapture log;
    Instance instance(NAME, PrintingPlugin("plugin", row.output), json(), "", m_config.UserMessageSchema());
    // True means the plug-in wrote to standard output, even when no line was valid.
    EXPECT_TRUE(instance.doDataCollection()) << row.reason;
    EXPECT_EQ(Dumps(instance.getMessages()), row.messages) << row.reason;
    EXPECT_EQ(instance.getBadMessageCount(), row.bad) << row.reason;
    EXPECT_EQ(instance.getState(), Common::Plugin::RUNNING) << row.reason;
    EXPECT_EQ(log.Texts(error), row.errors) << row.reason;
    EXPECT_TRUE(TmpIsEmpty()) << row.reason << ": the standard error file is removed";
  }
}

TEST_F(InstanceTest, FailedRunsLogTheirReasonAndSetTheErrorState) {
  const fs::path dir = m_temp.path();
  const std::string missing = (dir / "missing").string();
  const std::string notExecutable = WriteFile(dir / "not-executable", "#!/bin/sh\necho '{}'\n", 0644);
  const std::string silent = WriteScript(dir / "silent", "exit 0\n");
  const std::string stderrOnly = WriteScript(dir / "stderr-only", "echo 'no data today' >&2\nexit 3\n");
  const std::string badInterpreter = WriteFile(dir / "bad-interpreter", "#!/nonexistent/shell\n", 0755);
  // The appended argument becomes part of the path, so this row expects "not found".
  const std::string withArgument = PrintingPlugin("with-arg", std::string(VALID) + "\n") + " --verbose";

  struct Row {
    const char* reason;
    std::string path;
    bool disableCapture;
    std::vector<std::string> errorsAndWarnings;  // in logged order
  };
  // The stderr-only row logs the empty-output error and then the standard error text. With capture
  // switched off, only the first line remains.
  const std::vector<Row> rows = {
      {"missing path",
       missing,
       false,
       {"Data collection has failed for plugin with name probe and definition file " + missing +
        ". Error: not found."}},
      {"no execute bit at all (refused even to root)",
       notExecutable,
       false,
       {"Data collection has failed for plugin with name probe and definition file " + notExecutable +
        ". Error: permission denied."}},
      {"arguments are part of the file name",
       withArgument,
       false,
       {"Data collection has failed for plugin with name probe and definition file " + withArgument +
        ". Error: not found."}},
      {"prints nothing",
       silent,
       false,
       {"Empty output from plugin probe execution (definition file: " + silent + ")."}},
      {"writes only to standard error",
       stderrOnly,
       false,
       {"Empty output from plugin probe execution (definition file: " + stderrOnly + ").",
        "Error output from plugin probe execution (definition file: " + stderrOnly + "):\nno data today\n"}},
      {"standard error not captured",
       stderrOnly,
       true,
       {"Empty output from plugin probe execution (definition file: " + stderrOnly + ")."}},
      {"cannot be started",
       badInterpreter,
       false,
       {"Plugin probe (definition file: " + badInterpreter + ") execution failed. Error: No such file or directory."}},
  };
  for (const auto& row : rows) {
    // The disable variable is set only for one row and restored when the iteration ends.
    std::optional<TestSupport::ScopedEnv> disable;
    if (row.disableCapture) {
      disable.emplace("XKT_PLUGIN_DISABLE_STDERR", "");
    }
    TestSupport::LogCapture log;
    Instance instance(NAME, row.path, json(), "", m_config.UserMessageSchema());
    EXPECT_FALSE(instance.doDataCollection()) << row.reason;
    // Every failure leaves STATE_ERROR, including a run that started but printed nothing.
    EXPECT_EQ(instance.getState(), Common::Plugin::STATE_ERROR) << row.reason;
    EXPECT_TRUE(instance.getMessages().empty()) << row.reason;
    EXPECT_EQ(instance.getBadMessageCount(), 0u) << row.reason;

    std::vector<std::string> errorsAndWarnings;
    for (const auto& [severity, text] : log.Entries()) {
      if (severity == error || severity == warning) {
        errorsAndWarnings.push_back(text);
      }
    }
    EXPECT_EQ(errorsAndWarnings, row.errorsAndWarnings) << row.reason;
    EXPECT_TRUE(TmpIsEmpty()) << row.reason;
  }
}

TEST_F(InstanceTest, EmptyDisableVariableSwitchesCaptureOff) {
  const std::string plugin = PrintingPlugin("plugin", std::string(VALID) + "\n");
  {
    TestSupport::ScopedEnv disable("XKT_PLUGIN_DISABLE_STDERR", "");
    TestSupport::LogCapture log;
    Instance instance(NAME, plugin, json(), "", m_config.UserMessageSchema());
    // The empty value counts as set: capture is decided at construction from the variable's
    // presence.
    EXPECT_FALSE(instance.capturesStderr());
    EXPECT_TRUE(instance.doDataCollection());
    const auto lines = log.Texts(debug);
    // The first three debug lines must come in this order.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"Environment variable 'XKT_PLUGIN_DISABLE_STDERR' value: ",
                                        "Plugin read of stderr output is disabled by environment variable",
                                        "Plugin stderr output capture state for plugin 'probe': false"}));
    EXPECT_TRUE(log.Contains(debug, "plugin execution string: " + plugin));
  }
  {
    TestSupport::LogCapture log;
    Instance instance(NAME, plugin, json(), "", m_config.UserMessageSchema());
    EXPECT_TRUE(instance.capturesStderr());
    EXPECT_TRUE(log.Contains(debug, "Boost defined temporary directory location: \"" + m_tmp.string() + "\""));
    EXPECT_TRUE(log.Contains(debug, "Plugin stderr output capture state for plugin 'probe': true"));
    EXPECT_TRUE(instance.doDataCollection());
    // With capture on, the logged command ends in a redirect to a file under TMPDIR named by four
    // groups of four hex digits. Exactly one such line is expected per run.
    const std::regex executionString("plugin execution string: " + plugin + " 2> " + m_tmp.string() +
                                     "/[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}");
    std::size_t matches = 0;
    for (const auto& line : log.Texts(debug)) {
      matches += std::regex_match(line, executionString) ? 1 : 0;
    }
    EXPECT_EQ(matches, 1u);
  }
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(InstanceTest, StandardErrorFileIsPrivateToTheAgent) {
  // The plug-in reports the mode and link count of the file it writes to.
  const std::string plugin =
      WriteScript(m_temp.path() / "mode",
                  "echo \"{\\\"groupName\\\": \\\"$(stat -L -c %a /proc/$$/fd/2)\\\", \\\"metrics\\\": []}\"\n");
  Instance instance(NAME, plugin, json(), "", m_config.UserMessageSchema());
  ASSERT_TRUE(instance.doDataCollection());
  ASSERT_EQ(instance.getMessages().size(), 1u);
  EXPECT_EQ(instance.getMessages()[0]["groupName"], "600");
  EXPECT_TRUE(TmpIsEmpty());
}

TEST_F(InstanceTest, PluginRunsAsTheCheckedFileNeverAsShellText) {
  const fs::path dir = m_temp.path();
  // Any injected touch would create INJECTED here, where the test looks for it.
  const TestSupport::ScopedWorkingDirectory inDir(dir);  // where injected shell text would create its file
  struct Row {
    const char* reason;
    std::string file;
    std::string content;
  };
  const std::string body = "echo '" + std::string(VALID) + "'\n";
  // Each name would run extra commands, or be taken as a shell option, if passed through a shell.
  // The run must succeed and INJECTED must not appear. A script without an interpreter line still
  // runs through /bin/sh.
  const std::vector<Row> rows = {
      {"command separator in the name", "p;touch INJECTED", "#!/bin/sh\n" + body},
      {"blank in the name", "my plugin", "#!/bin/sh\n" + body},
      {"command substitution in the name", "p$(touch INJECTED)", "#!/bin/sh\n" + body},
      {"script without interpreter line runs through /bin/sh", "p;touch INJECTED;no-hashbang", body},
      {"name that looks like a shell option", "-c touch INJECTED", body},
  };
  for (const auto& row : rows) {
    const std::string path = WriteFile(dir / row.file, row.content, 0755);
    TestSupport::LogCapture log;
    Instance instance(NAME, path, json(), "", m_config.UserMessageSchema());
    EXPECT_TRUE(instance.doDataCollection()) << row.reason;
    EXPECT_EQ(Dumps(instance.getMessages()), std::vector<std::string>{json::parse(VALID).dump()}) << row.reason;
    EXPECT_TRUE(log.Texts(error).empty()) << row.reason;
    EXPECT_FALSE(fs::exists(dir / "INJECTED")) << row.reason;
  }
  // Relative paths run the file the check found, not one on PATH.
  WriteFile(dir / "relative", "#!/bin/sh\n" + body, 0755);
  // "relative" is resolved against the working directory set above, not looked up on PATH.
  Instance relative(NAME, "relative", json(), "", m_config.UserMessageSchema());
  EXPECT_TRUE(relative.doDataCollection());
  EXPECT_EQ(relative.getMessages().size(), 1u);
}

TEST_F(InstanceTest, ThousandFailingRunsLeakNoDescriptorAndNoChild) {
  const fs::path dir = m_temp.path();
  std::vector<std::unique_ptr<Instance>> instances;
  for (const std::string& path :
       {WriteScript(dir / "silent", "exit 1\n"), WriteScript(dir / "stderr-only", "echo oops >&2\n"),
        WriteFile(dir / "bad-interpreter", "#!/nonexistent/shell\n", 0755), (dir / "missing").string()}) {
    // Four failure kinds: exit without output, standard error only, an unusable interpreter and a
    // missing file. The loop cycles through them, 250 runs each.
    instances.push_back(std::make_unique<Instance>(NAME, path, json(), "", m_config.UserMessageSchema()));
  }
  TestSupport::LogCapture log(Common::Logging::fatal);  // keeps the 1000 runs quiet
  // Counted after the instances exist, so only descriptors opened or leaked by the runs themselves
  // change the count.
  const std::size_t before = OpenDescriptorCount();
  for (int run = 0; run < 1000; ++run) {
    EXPECT_FALSE(instances[run % instances.size()]->doDataCollection()) << run;
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_TRUE(NoChildLeft());
  EXPECT_TRUE(TmpIsEmpty());
}

// Whether a process is gone (or only a zombie waiting for its new parent).
bool ProcessEnded(pid_t pid) {
  // A missing stat file means the process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return true;
  }
  // The state letter sits two characters after the last ')', because the command name in
  // parentheses may itself contain ')'.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(InstanceTest, InterruptEndsAHungPluginAndWhatItStarted) {
  using namespace std::chrono_literals;
  const fs::path pidFile = m_temp.path() / "background.pid";
  // Blank lines after the plug-in's line, more than a pipe holds: once they
  // are written, the agent has read the line before them.
  const std::string read = "echo '" + std::string(VALID) + "'\nhead -c 2097152 /dev/zero | tr '\\0' '\\n'\n";
  struct Row {
    const char* reason;
    std::string body;
    bool output;
  };
  // In all three rows, the pid written is that of a background sleep started by the plug-in. The
  // third row closes standard output first, so that run produces nothing.
  const std::vector<Row> rows = {
      {"hangs while writing", read + "sleep 600 &\necho $! > " + pidFile.string() + "\nwait\n", true},
      {"ignores SIGTERM", "trap '' TERM\n" + read + "sleep 600 &\necho $! > " + pidFile.string() + "\nwait\n", true},
      {"closed its output, then hangs", "exec >&-\nsleep 600 &\necho $! > " + pidFile.string() + "\nwait\n", false},
  };
  for (const auto& row : rows) {
    fs::remove(pidFile);
    const std::string plugin = WriteScript(m_temp.path() / "hung", row.body);
    std::atomic<bool> interrupt{false};
    TestSupport::LogCapture log;
    Instance instance(NAME, plugin, json(), "", m_config.UserMessageSchema());
    // The instance watches this flag while the plug-in runs; setting it ends the run.
    instance.setInterruptFlag(&interrupt);

    auto run = std::async(std::launch::async, [&] { return instance.doDataCollection(); });
    // Destroyed before the future, so a failing assertion never waits for the hung plug-in.
    struct Release {
      std::atomic<bool>& flag;
      ~Release() { flag = true; }
    } release{interrupt};
    ASSERT_TRUE(TestSupport::WaitFor([&] { return !TestSupport::ReadFile(pidFile).empty(); }, 30s)) << row.reason;
    interrupt = true;
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << row.reason;
    // Whether the run counts as producing output depends only on what was read before the
    // interrupt.
    EXPECT_EQ(run.get(), row.output) << row.reason;
    EXPECT_EQ(instance.getState(), Common::Plugin::STATE_ERROR) << row.reason;
    EXPECT_TRUE(log.Contains(error, "Plugin probe (definition file: " + plugin +
                                        ") execution failed. Error: Interrupted by agent shutdown."))
        << row.reason;
    EXPECT_TRUE(NoChildLeft()) << row.reason;

    std::ifstream pidStream(pidFile);
    pid_t background = 0;
    ASSERT_TRUE(pidStream >> background) << row.reason;
    // The background sleep must end too, so the interrupt reaches what the plug-in started. The
    // SIGTERM-ignoring row shows that ending it does not depend on SIGTERM.
    EXPECT_TRUE(TestSupport::WaitFor([&] { return ProcessEnded(background); }, 30s))
        << row.reason << ": background process " << background << " survived";
    EXPECT_TRUE(TmpIsEmpty()) << row.reason;
  }
}

// A run reads at most 16 MiB of standard output and 64 KiB of standard error;
// past either it fails with its own line, keeps nothing and ends the plug-in.
// Plug-in text quoted in a log line is cut to 1024 bytes and its length.
TEST_F(InstanceTest, OutputPastItsLimitFailsTheRunAndEndsThePlugin) {
  const std::string stdoutTooLarge = "Standard output is too large: more than 16777216 bytes.";
  const std::string stderrTooLarge = "Standard error is too large: more than 65536 bytes.";
  struct Row {
    const char* reason;
    std::string body;
    std::string failure;  // empty: the run succeeds
    std::size_t messages;
  };
  // 16777216 and 65536 are the limits in the comment above. Traced last row: 65536 bytes of
  // standard error is not past the limit, so the run succeeds with one message and logs a warning
  // quoting 1024 'e' characters followed by "... (65536 bytes)".
  const std::vector<Row> rows = {
      {"one endless line", "exec tr '\\0' a < /dev/zero\n", stdoutTooLarge, 0},
      {"endless lines after a valid one", "echo '" + std::string(VALID) + "'\nexec yes '" + VALID + "'\n",
       stdoutTooLarge, 0},
      {"endless standard error while standard output stays open",
       "echo '" + std::string(VALID) + "'\nexec tr '\\0' e < /dev/zero >&2\n", stderrTooLarge, 0},
      {"standard error past the limit after standard output closed",
       "echo '" + std::string(VALID) + "'\nexec >&-\nhead -c 70000 /dev/zero | tr '\\0' e >&2\n", stderrTooLarge, 0},
      {"exactly the standard error limit",
       "echo '" + std::string(VALID) + "'\nhead -c 65536 /dev/zero | tr '\\0' e >&2\n", "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const std::string plugin = WriteScript(m_temp.path() / "flood", row.body);
    TestSupport::LogCapture log(debug);
    Instance instance(NAME, plugin, json(), "", m_config.UserMessageSchema());
    const bool wrote = instance.doDataCollection();
    // Standard error may pass its limit before the first line is read.
    if (row.failure != stderrTooLarge) {
      EXPECT_TRUE(wrote) << "the plug-in wrote to standard output";
    }
    EXPECT_EQ(instance.getMessages().size(), row.messages);
    if (row.failure.empty()) {
      EXPECT_EQ(instance.getState(), Common::Plugin::RUNNING);
      EXPECT_TRUE(log.Texts(error).empty());
      EXPECT_TRUE(log.Contains(warning, "Error output from plugin probe execution (definition file: " + plugin +
                                            "):\n" + std::string(1024, 'e') + "... (65536 bytes)"));
    } else {
      EXPECT_EQ(instance.getState(), Common::Plugin::STATE_ERROR);
      EXPECT_EQ(log.Texts(error), std::vector<std::string>{"Plugin probe (definition file: " + plugin +
                                                           ") execution failed. Error: " + row.failure});
    }
    EXPECT_TRUE(NoChildLeft());
    EXPECT_TRUE(TmpIsEmpty());
  }

  // Exactly the standard output limit is read whole; the one line it holds is
  // quoted cut in both log lines.
  const std::string plugin = WriteScript(m_temp.path() / "full", "head -c 16777216 /dev/zero | tr '\\0' a\n");
  TestSupport::LogCapture log(debug);
  Instance instance(NAME, plugin, json(), "", m_config.UserMessageSchema());
  EXPECT_TRUE(instance.doDataCollection());
  EXPECT_EQ(instance.getState(), Common::Plugin::RUNNING);
  const std::string quoted = std::string(1024, 'a') + "... (16777216 bytes)";
  EXPECT_EQ(log.Texts(error), std::vector<std::string>{"Failed to parse output " + quoted + " from plugin probe"});
  EXPECT_TRUE(log.Contains(debug, "stdout result for probe plugin execution is:\n" + quoted));
}

TEST_F(InstanceTest, StateFollowsTheLastRun) {
  // The file does not exist yet, so the first run fails. PrintingPlugin then creates it at the
  // same path, and the next run shows the state follows only the latest run.
  const std::string plugin = m_temp.path() / "plugin";
  Instance instance(NAME, plugin, json(), "", m_config.UserMessageSchema());
  EXPECT_EQ(instance.getState(), Common::Plugin::DEFINED);
  EXPECT_FALSE(instance.doDataCollection());
  EXPECT_EQ(Common::Plugin::getStateString(instance.getState()), "ERROR");
  PrintingPlugin("plugin", std::string(VALID) + "\n");
  EXPECT_TRUE(instance.doDataCollection());
  EXPECT_EQ(Common::Plugin::getStateString(instance.getState()), "RUNNING");
  EXPECT_EQ(Common::Plugin::getStateString(Common::Plugin::DEFINED), "DEFINED");
  // A value outside the enumeration is named UNKNOWN.
  EXPECT_EQ(Common::Plugin::getStateString(static_cast<State>(7)), "UNKNOWN");
}

TEST_F(InstanceTest, NewDefinitionChangesNameAndCommandForTheNextRun) {
  const std::string first = PrintingPlugin("first", R"({"groupName": "First", "metrics": []})"
                                                    "\n");
  const std::string second = PrintingPlugin("second", R"({"groupName": "Second", "metrics": []})"
                                                      "\n");
  const json definition = {{"name", "probe"}, {"pluginLocation", first}};
  Instance instance(NAME, first, definition, "/defs/probe.json", m_config.UserMessageSchema());
  ASSERT_TRUE(instance.doDataCollection());
  EXPECT_EQ(instance.getMessages()[0]["groupName"], "First");

  // A new definition takes name and pluginLocation when they are strings and keeps the whole JSON.
  // The definition file path stays as given at construction.
  instance.setPluginDefinition({{"name", "renamed"}, {"pluginLocation", second}, {"extra", 1}});
  EXPECT_EQ(instance.getName(), "renamed");
  EXPECT_EQ(instance.getPluginPath(), second);
  EXPECT_EQ(instance.getDefinitionFilePath(), "/defs/probe.json");
  EXPECT_EQ(instance.getPluginDefinition()["extra"], 1);
  ASSERT_TRUE(instance.doDataCollection());
  EXPECT_EQ(instance.getMessages()[0]["groupName"], "Second");

  // Members of another type leave name and command alone.
  instance.setPluginDefinition({{"name", 5}, {"pluginLocation", nullptr}});
  EXPECT_EQ(instance.getName(), "renamed");
  EXPECT_EQ(instance.getPluginPath(), second);
}

TEST_F(InstanceTest, DescribesItselfWithItsUtcCreationTime) {
  TestSupport::ClockOverride clock(boost::posix_time::time_from_string("2024-03-05 06:07:08"));
  Instance instance(NAME, "/opt/plugins/probe.sh", json(), "", m_config.UserMessageSchema());
  // getCreationTime formats the overridden clock's time in UTC with a GMT suffix. toString gives
  // the same moment as seconds since the epoch.
  EXPECT_EQ(instance.getCreationTime(), "2024-03-05 06:07:08 GMT");
  EXPECT_EQ(instance.toString(),
            "Instance[name: probe,plugin path: /opt/plugins/probe.sh,state: DEFINED,creation time: 1709618828]");
}

TEST_F(InstanceTest, MissingOutputSchemaMakesEveryLineInvalid) {
  const std::string schema = (m_temp.path() / "no-schema.json").string();
  const std::string plugin = PrintingPlugin("plugin", std::string(VALID) + "\n" + VALID + "\n");
  TestSupport::LogCapture log;
  // With the schema file missing, each line fails validation and counts as bad. The run still
  // returns true and stays RUNNING.
  Instance instance(NAME, plugin, json(), "", schema);
  EXPECT_TRUE(instance.doDataCollection());
  EXPECT_EQ(instance.getBadMessageCount(), 2u);
  EXPECT_EQ(log.Texts(error),
            std::vector<std::string>(
                2, "JSON output from plugin probe is not valid.\nError(s): File does not exist: " + schema));
  EXPECT_EQ(instance.getState(), Common::Plugin::RUNNING);
}

TEST_F(InstanceTest, DefaultOutputSchemaComesFromTheConfigurationDirectory) {
  const std::string plugin = PrintingPlugin("plugin", std::string(VALID) + "\n{\"metrics\": []}\n");
  // Without a schema argument, the instance uses the user message schema from the configuration
  // directory the fixture set up. The second line lacks groupName and is refused.
  Instance instance(NAME, plugin, json(), "");
  EXPECT_TRUE(instance.doDataCollection());
  EXPECT_EQ(instance.getMessages().size(), 1u);
  EXPECT_EQ(instance.getBadMessageCount(), 1u);
}

}  // namespace
