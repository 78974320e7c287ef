// Runs the built agent binary with command lines that end during start-up and compares its
// standard output, standard error, exit status and log file with the expected texts.
#include <fcntl.h>
#include <poll.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Config/ExpectedUsage.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Expected usage text, compared whole for the help cases and used as the first part of stdout when
// a command line cannot be parsed.
const std::string USAGE = TestSupport::EXPECTED_USAGE;

// The binary prints this prefix, then the parser's reason and a newline, after the usage text;
// cases build their expected stdout as USAGE + PARSE_ERROR + reason.
const std::string PARSE_ERROR = "Unable to parse command line Arguments. Reason: ";
// Goes to stderr when -c is missing; with -e it also shows twice on stdout, once as the echoed
// Fatal log line and once as the plain report.
const std::string NOT_PRESENT =
    "Configuration directory error: Command line argument for configuration directory is not present.\n";
// The three identification lines; the third one (machine, node, kernel) is the test host's.
const std::string STARTING = "{ID}";
// A configuration directory whose guid.properties is a directory: the driver stops at its
// property files, before it would look for ZooKeeper.
const std::string NO_GUID =
    "[TIME] Fatal: Configuration file error: Unable to read settings from {TMP}/conf/guid.properties. Error: Is a "
    "directory\n";
// The same report without the "[TIME] Fatal: " prefix, as the driver prints it on stdout apart
// from the echoed log line.
const std::string NO_GUID_OUT =
    "Configuration file error: Unable to read settings from {TMP}/conf/guid.properties. Error: Is a directory\n";

// Builds the three identification lines that "{ID}" stands for. The first two are fixed because
// the test sets XKT_HOSTNAME to e2e-host and writes "Fixture Linux 1" into the prefixed
// os-release; the third is read from uname on the running host, so it must be computed at test
// time.
std::string IdLines() {
  utsname name{};
  ::uname(&name);
  return std::string("[TIME] Info: darnu-collector version 2.24.1 running on e2e-host\n") +
         "[TIME] Info: Fixture Linux 1\n" + "[TIME] Info: " + name.machine + " " + name.nodename + " " + name.release +
         " " + name.version + "\n";
}

std::string ExpandId(std::string text) {
  const std::string id = IdLines();
  // The search resumes after the inserted text, so a case with "{ID}" twice gets two copies of the
  // lines, and the inserted lines are never scanned again; 4 is the length of "{ID}".
  for (std::size_t at = text.find("{ID}"); at != std::string::npos; at = text.find("{ID}", at + id.size())) {
    text.replace(at, 4, id);
  }
  return text;
}

// Masked fields: the UTC time stamp at the start of each log line becomes "[TIME]"; the
// pattern accepts only the log line form "[YYYY-Mon-DD HH:MM:SS]", so a wrong form stays
// visible in the comparison. Temporary paths are written as {TMP}.
std::string Mask(const std::string& text, const std::string& tmp) {
  // Time stamps are replaced before paths, so a path holding a stamp-like text cannot be hidden by
  // the stamp pattern.
  static const std::regex STAMP(
      R"(\[\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{2} \d{2}:\d{2}:\d{2}\])");
  std::string masked = std::regex_replace(text, STAMP, "[TIME]");
  // Every occurrence of the per-test directory becomes "{TMP}", so expectations do not depend on
  // the random directory name.
  for (std::size_t at = masked.find(tmp); at != std::string::npos; at = masked.find(tmp, at)) {
    masked.replace(at, tmp.size(), "{TMP}");
  }
  return masked;
}

std::string Expand(std::string text, const std::string& tmp) {
  // Turns case arguments into real paths: with tmp "/tmp/abc", "{TMP}/logs" becomes
  // "/tmp/abc/logs"; 5 is the length of "{TMP}".
  for (std::size_t at = text.find("{TMP}"); at != std::string::npos; at = text.find("{TMP}", at)) {
    text.replace(at, 5, tmp);
  }
  return text;
}

// Both output streams of one run; status stays -1 when the child did not exit normally, for
// example when a signal ended it.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs the binary with the given argument vector (argv[0] included) in the working directory
// and collects both output streams until the process ends.
Outcome RunBinary(const std::vector<std::string>& argv, const fs::path& workingDir) {
  // O_CLOEXEC keeps the pipe ends from surviving exec; dup2 clears that flag on descriptors 1 and
  // 2, so only the child's stdout and stderr stay open in the binary.
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The pointers refer to the strings in argv, which outlive the execv call; execv wants non-const
  // char pointers, hence the cast.
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // Status 127 marks a failure to set up or exec the child, a value no case expects.
    if (::chdir(workingDir.c_str()) != 0 || ::dup2(outPipe[1], STDOUT_FILENO) < 0 ||
        ::dup2(errPipe[1], STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    ::execv(DARNU_BINARY_PATH, args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);

  Outcome outcome;
  // Both pipes are polled and drained together, so a child that fills one pipe while the test
  // would wait on the other cannot stall; open counts the pipes not yet at end of file.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  while (open > 0) {
    // Waits without a time limit; EINTR retries, any other poll error stops reading with the
    // output collected so far.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, which returns 0 at end of file; closed pipes are
      // skipped through their fd of -1.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
  }
  int status = 0;
  // Reaped only after both pipes closed; waitpid is retried while a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

struct Case {
  const char* why;
  std::vector<std::string> args;  // after argv[0]; {TMP} is the per-test directory
  int status;
  std::string out;
  std::string err;
  // Expected log after masking; std::nullopt means the logs directory must stay empty.
  std::optional<std::string> log;  // masked content of the one log file; none: no file
  // Overridden only by the version case, whose output repeats the invocation name exactly as
  // passed.
  std::string argv0 = "darnu-collector";
};

// Lets gtest show the case's description instead of a byte dump when a parameter fails.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.why;
}

class CommandLineE2E : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineE2E, OutputsStatusAndLog) {
  const Case& c = GetParam();
  TestSupport::TempDir temp;
  const std::string tmp = temp.str();
  // A valid log directory, so -l {TMP}/logs lets the logger start.
  fs::create_directories(temp.path() / "logs");
  // Both guid.properties paths are directories, so reading settings fails with "Is a directory":
  // the conf one gives NO_GUID, the one in the working directory serves the bare "collector.conf"
  // case, which reads ./guid.properties.
  fs::create_directories(temp.path() / "conf" / "guid.properties");
  fs::create_directories(temp.path() / "guid.properties");
  temp.Write("collector.conf", "{}");
  // The host seen through the file-system prefix: a fixed system name, the live processor
  // counters for the metric dump.
  temp.Write("prefix/etc/os-release", "PRETTY_NAME=\"Fixture Linux 1\"\n");
  fs::create_directories(temp.path() / "prefix" / "proc");
  // The metric dump reads the live processor and memory counters through the prefix.
  fs::create_symlink("/proc/stat", temp.path() / "prefix" / "proc" / "stat");
  fs::create_symlink("/proc/meminfo", temp.path() / "prefix" / "proc" / "meminfo");
  // The fork in RunBinary copies the environment and execv passes it on, so the binary sees these
  // values; they are restored when the test ends.
  TestSupport::ScopedEnv prefix("XKT_FS_PREFIX", (temp.path() / "prefix").string());
  TestSupport::ScopedEnv host("XKT_HOSTNAME", "e2e-host");

  std::vector<std::string> argv{c.argv0};
  for (const auto& arg : c.args) {
    argv.push_back(Expand(arg, tmp));
  }
  // The binary runs with the temporary directory as its working directory, so relative paths such
  // as collector.conf resolve there.
  const Outcome outcome = RunBinary(argv, temp.path());

  EXPECT_EQ(outcome.status, c.status);
  // Only stdout and the log carry identification lines; stderr is compared after masking alone.
  EXPECT_EQ(Mask(outcome.out, tmp), ExpandId(c.out));
  EXPECT_EQ(Mask(outcome.err, tmp), c.err);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(temp.path() / "logs")) {
    files.push_back(entry.path());
  }
  if (!c.log) {
    EXPECT_TRUE(files.empty()) << "no log file expected";
    return;
  }
  // Exactly one file is expected; a second file or none fails at once, before its name or content
  // is read.
  ASSERT_EQ(files.size(), 1u);
  // A date-based file name with the sequence suffix _000.
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(\d{4}_\d{2}_\d{2}_000\.log)"))) << files[0];
  EXPECT_EQ(Mask(TestSupport::ReadFile(files[0]), tmp), ExpandId(*c.log));
}

// Failures end with status 255; help, version and the metric dump end with 0.
INSTANTIATE_TEST_SUITE_P(
    Binary, CommandLineE2E,
    ::testing::Values(
        Case{"help prints the usage text", {"-h", "-l", "{TMP}/logs"}, 0, USAGE, "", std::nullopt},
        Case{"version line uses the invocation name as given",
             {"--version", "-l", "{TMP}/logs"},
             0,
             "./darnu-collector Version 2.24.1\n",
             "",
             std::nullopt,
             "./darnu-collector"},
        Case{"help wins over version", {"-v", "-h", "-l", "{TMP}/logs"}, 0, USAGE, "", std::nullopt},
        Case{"unknown option: usage, then the reason",
             {"--bogus", "-l", "{TMP}/logs"},
             255,
             USAGE + PARSE_ERROR + "unrecognised option '--bogus'\n",
             "",
             std::nullopt},
        Case{"run time that is not a number",
             {"-r", "abc", "-l", "{TMP}/logs"},
             255,
             USAGE + PARSE_ERROR + "the argument ('abc') for option '--runfor' is invalid\n",
             "",
             std::nullopt},
        Case{"bare word instead of -c",
             {"{TMP}/conf", "-l", "{TMP}/logs"},
             255,
             USAGE + PARSE_ERROR + "too many positional options have been specified on the command line\n",
             "",
             std::nullopt},
        Case{"invalid severity is logged at error severity",
             {"-s", "verbose", "-c", "{TMP}/conf", "-l", "{TMP}/logs"},
             255,
             "",
             "",
             "[TIME] Error: verbose is not a valid severity level\n"},
        Case{"missing configuration directory: entry line on stderr, driver report on stdout and in the log",
             {"-c", "{TMP}/missing", "-l", "{TMP}/logs"},
             255,
             USAGE + "Configuration directory error: The configuration directory does not exist.\n",
             "Configuration directory error: The configuration directory does not exist.\n",
             STARTING + "[TIME] Fatal: Configuration directory error: The configuration directory does not exist.\n"},
        Case{"no -c: not present, and echo repeats the fatal line",
             {"-l", "{TMP}/logs", "-e"},
             255,
             STARTING + USAGE + "[TIME] Fatal: " + NOT_PRESENT + NOT_PRESENT,
             NOT_PRESENT,
             STARTING + "[TIME] Fatal: " + NOT_PRESENT},
        Case{"valid directory and echo: log lines on stdout and in the file",
             {"-l", "{TMP}/logs", "-e", "-c", "{TMP}/conf"},
             255,
             STARTING + NO_GUID + NO_GUID_OUT,
             "",
             STARTING + NO_GUID},
        Case{"log directory given with a trailing slash",
             {"-l", "{TMP}/logs/", "-c", "{TMP}/conf"},
             255,
             NO_GUID_OUT,
             "",
             STARTING + NO_GUID},
        Case{"configuration file named by bare name in the working directory",
             {"-c", "collector.conf", "-l", "{TMP}/logs"},
             255,
             "Configuration file error: Unable to read settings from ./guid.properties. Error: Is a directory\n",
             "",
             STARTING +
                 "[TIME] Fatal: Configuration file error: Unable to read settings from ./guid.properties. Error: Is a "
                 "directory\n"},
        Case{"severity in upper case raises the threshold",
             {"-s", "ERROR", "-e", "-c", "{TMP}/conf", "-l", "{TMP}/logs"},
             255,
             NO_GUID + NO_GUID_OUT,
             "",
             NO_GUID},
        Case{"plug-in test without a configuration directory does not run",
             {"-p", "check.json", "-e", "-l", "{TMP}/logs"},
             255,
             STARTING,
             NOT_PRESENT,
             STARTING},
        Case{"plug-in test of a command that does not exist fails; echo is forced on",
             {"-p", "{TMP}/missing-plugin", "-c", "{TMP}/conf", "-l", "{TMP}/logs"},
             255,
             // The identification lines come before echo is forced on, so only the log has them.
             std::string(
                 "[TIME] Error: Data collection has failed for plugin with name PluginValidation and definition file "
                 "{TMP}/missing-plugin. Error: not found.\n") +
                 "Plugin test validation complete\n    Valid message count: 0\n  Invalid message count: 0\n",
             "",
             STARTING + "[TIME] Error: Data collection has failed for plugin with name PluginValidation and definition "
                        "file {TMP}/missing-plugin. Error: not found.\n"},
        Case{"metric dump needs no configuration directory and wins over the plug-in test",
             {"-m", "-p", "check.json", "-e", "-l", "{TMP}/logs"},
             0,
             "Dumping metric groups to file.\nMetric dump complete.\n",
             NOT_PRESENT,
             std::nullopt},
        Case{"log directory that does not exist",
             {"-c", "{TMP}/conf", "-l", "{TMP}/nolog"},
             255,
             "Fatal: Unable to initialize the logger. Reason: The specified directory '{TMP}/nolog/' does not "
             "exist.\n",
             "",
             std::nullopt}));

// Without -l the logger uses /var/log/darnu/collector/, which is absent on test machines;
// the test must never write there, so it is skipped where the directory exists.
TEST(CommandLineE2EDefaults, NoArgumentsFailAtTheDefaultLogDirectory) {
  // Without -l the binary would log into this system directory, so the test runs only where it is
  // absent.
  if (fs::exists("/var/log/darnu/collector")) {
    GTEST_SKIP() << "/var/log/darnu/collector exists; running would write to it";
  }
  TestSupport::TempDir temp;
  // No arguments at all and no prefix or host name variables.
  const Outcome outcome = RunBinary({"darnu-collector"}, temp.path());
  EXPECT_EQ(outcome.status, 255);
  // The logger fails before anything else is reported, yet the missing -c report still reaches
  // stderr.
  EXPECT_EQ(outcome.out,
            "Fatal: Unable to initialize the logger. Reason: The specified directory '/var/log/darnu/collector/' does "
            "not exist.\n");
  EXPECT_EQ(outcome.err, NOT_PRESENT);
}

}  // namespace
