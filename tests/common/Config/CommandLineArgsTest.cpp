/*
 * Checks CommandLineArgs from outside. Parse tables compare every getter with a Parsed record,
 * which holds the defaults plus what each row changes. Error tables compare the exact text of the
 * thrown exception. The usage text is compared byte for byte with EXPECTED_USAGE, both before and
 * after a parse. The copy tests check values and usage. A fixture drives GetConfigDirectory on
 * real directories, files, links, devices and a socket inside a per-test temporary directory.
 * Several tests change the process-wide working directory and put it back before checking.
 */
#include "common/Config/CommandLineArgs.h"
#include "common/Config/ExpectedUsage.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ErrorOf.h"
#include "support/TempDir.h"

namespace {

using Common::Config::CommandLineArgs;
namespace fs = std::filesystem;

// Parses the given arguments behind the program name "darnu-collector".
void ParseArgs(CommandLineArgs& args, const std::vector<std::string>& words) {
  // argv[0] is the program name, as main receives it.
  std::vector<const char*> argv{"darnu-collector"};
  for (const auto& word : words) {
    argv.push_back(word.c_str());
  }
  // The count passed to Parse leaves out this terminator, so argv[argc] is null as it is for main.
  // The c_str pointers stay valid because `words` outlives the call.
  argv.push_back(nullptr);
  args.Parse(static_cast<int>(argv.size() - 1), argv.data());
}

// Expected values of one row: defaults plus what the row changes.
struct Parsed {
  // These defaults are what a parse with no arguments must give: false, 0, empty texts.
  bool help = false;
  bool version = false;
  bool echo = false;
  bool dump = false;
  std::uint32_t runFor = 0;
  std::string severity;
  std::string logDir;
  std::string plugin;

  // Each builder returns a changed copy, so chains such as Parsed{}.Help().Echo() build an
  // expected value without mutating a shared one.
  Parsed Help() const { return Set(&Parsed::help, true); }
  Parsed Version() const { return Set(&Parsed::version, true); }
  Parsed Echo() const { return Set(&Parsed::echo, true); }
  Parsed Dump() const { return Set(&Parsed::dump, true); }
  Parsed RunFor(std::uint32_t v) const { return Set(&Parsed::runFor, v); }
  Parsed Severity(std::string v) const { return Set(&Parsed::severity, std::move(v)); }
  Parsed LogDir(std::string v) const { return Set(&Parsed::logDir, std::move(v)); }
  Parsed Plugin(std::string v) const { return Set(&Parsed::plugin, std::move(v)); }

 private:
  template <typename T>
  Parsed Set(T Parsed::*member, T value) const {
    Parsed copy = *this;
    copy.*member = std::move(value);
    return copy;
  }
};

struct ParseCase {
  const char* why;
  std::vector<std::string> words;
  Parsed expected;
};

// gtest uses this overload to print a case, so failures name the row by its description rather
// than by raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << c.why;
}

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesTheValues) {
  const auto& c = GetParam();
  CommandLineArgs args;
  // ASSERT stops the test on a throw, so the getters are never read from a half-parsed object.
  ASSERT_NO_THROW(ParseArgs(args, c.words)) << c.why;
  EXPECT_EQ(args.PrintHelpInformation(), c.expected.help) << c.why;
  EXPECT_EQ(args.PrintVersionInformation(), c.expected.version) << c.why;
  EXPECT_EQ(args.EchoLogToSTDOUT(), c.expected.echo) << c.why;
  EXPECT_EQ(args.DumpMetricsToFile(), c.expected.dump) << c.why;
  EXPECT_EQ(args.GetRunFor(), c.expected.runFor) << c.why;
  EXPECT_EQ(args.GetLogLevel(), c.expected.severity) << c.why;
  EXPECT_EQ(args.GetLogDirectory(), c.expected.logDir) << c.why;
  EXPECT_EQ(args.GetPluginTestFilename(), c.expected.plugin) << c.why;
}

// The rows cover combined short switches ("-eh"), values joined to the letter or given with "=",
// the largest 32-bit run time, and unambiguous prefixes of long names ("--sev", "--log").
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseTable,
    ::testing::Values(
        ParseCase{"no arguments: every switch off, every text empty", {}, Parsed{}},
        ParseCase{"short switches", {"-h", "-v", "-e"}, Parsed{}.Help().Version().Echo()},
        ParseCase{"long switches", {"--help", "--version", "--echo"}, Parsed{}.Help().Version().Echo()},
        ParseCase{"switches share one dash", {"-eh"}, Parsed{}.Help().Echo()},
        ParseCase{"hidden dump switch, short form", {"-m"}, Parsed{}.Dump()},
        ParseCase{"hidden dump switch, long form", {"--metricdump"}, Parsed{}.Dump()},
        ParseCase{"run time as next argument", {"-r", "60"}, Parsed{}.RunFor(60)},
        ParseCase{"run time joined to the letter", {"-r60"}, Parsed{}.RunFor(60)},
        ParseCase{"run time joined by equals", {"--runfor=4294967295"}, Parsed{}.RunFor(4294967295u)},
        ParseCase{"severity is kept unchanged, not validated", {"-s", "DEBUG"}, Parsed{}.Severity("DEBUG")},
        ParseCase{"severity is not validated here", {"--severity", "verbose"}, Parsed{}.Severity("verbose")},
        ParseCase{"log directory kept as given", {"-l", "/tmp/logs/"}, Parsed{}.LogDir("/tmp/logs/")},
        ParseCase{"plug-in file", {"--plugin=check.json"}, Parsed{}.Plugin("check.json")},
        ParseCase{"unambiguous prefix of a long name",
                  {"--sev", "info", "--log", "d"},
                  Parsed{}.Severity("info").LogDir("d")},
        ParseCase{"config alone leaves the rest at defaults", {"--conf", "/etc/x"}, Parsed{}}));

struct ErrorCase {
  const char* why;
  std::vector<std::string> words;
  const char* reason;
};

void PrintTo(const ErrorCase& c, std::ostream* out) {
  *out << c.why;
}

class ParseErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTable, ThrowsTheParserReason) {
  const auto& c = GetParam();
  CommandLineArgs args;
  try {
    ParseArgs(args, c.words);
    // If nothing is thrown, this records a failure and leaves the test. An exception that is not a
    // std::exception is not caught here.
    FAIL() << c.why << ": no error";
  } catch (const std::exception& e) {
    // The whole message is compared, so any change in the parser's wording fails these rows.
    EXPECT_EQ(std::string(e.what()), c.reason) << c.why;
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseErrorTable,
    ::testing::Values(
        ErrorCase{"run time not a number", {"-r", "abc"}, "the argument ('abc') for option '--runfor' is invalid"},
        ErrorCase{
            "run time with trailing text", {"--runfor", "5x"}, "the argument ('5x') for option '--runfor' is invalid"},
        ErrorCase{"run time beyond 32 bits",
                  {"-r", "4294967296"},
                  "the argument ('4294967296') for option '--runfor' is invalid"},
        ErrorCase{"negative run time must not wrap to 136 years",
                  {"--runfor=-1"},
                  "the argument ('-1') for option '--runfor' is invalid"},
        ErrorCase{"negative run time as the next argument",
                  {"-r", "-5"},
                  "the argument ('-5') for option '--runfor' is invalid"},
        ErrorCase{
            "valued option at the end of the line", {"-c"}, "the required argument for option '--config' is missing"},
        ErrorCase{"bare word",
                  {"/etc/darnu/collector"},
                  "too many positional options have been specified on the command line"},
        ErrorCase{"unknown short option", {"-x"}, "unrecognised option '-x'"},
        ErrorCase{"unknown long option", {"--bogus"}, "unrecognised option '--bogus'"},
        ErrorCase{"names are case-sensitive", {"--Config", "x"}, "unrecognised option '--Config'"},
        ErrorCase{
            "option given twice", {"-c", "a", "--config", "b"}, "option '--config' cannot be specified more than once"},
        ErrorCase{"switch given twice", {"-e", "-e"}, "option '--echo' cannot be specified more than once"},
        ErrorCase{"switch given a value", {"--echo=yes"}, "option '--echo' does not take any arguments"}));

TEST(CommandLineArgs, UsageTextIsExact) {
  const std::string expected = TestSupport::EXPECTED_USAGE;
  CommandLineArgs args;
  EXPECT_EQ(args.GetUsage(), expected);
  // Parsing changes nothing in it, whatever was given.
  ParseArgs(args, {"-m", "-r", "30", "-c", "x"});
  EXPECT_EQ(args.GetUsage(), expected);
}

TEST(CommandLineArgs, CopyKeepsParsedValuesAndUsage) {
  CommandLineArgs args;
  ParseArgs(args, {"-e", "-r", "7", "-l", "logs", "-s", "warning", "-c", "conf"});
  // The usage of the copy must equal the source's text, checked below.
  const CommandLineArgs copy(args);
  EXPECT_TRUE(copy.EchoLogToSTDOUT());
  EXPECT_EQ(copy.GetRunFor(), 7u);
  EXPECT_EQ(copy.GetLogDirectory(), "logs");
  EXPECT_EQ(copy.GetLogLevel(), "warning");
  EXPECT_EQ(copy.GetUsage(), args.GetUsage());
  // The copy parses on its own option table.
  CommandLineArgs fresh(CommandLineArgs{});
  ParseArgs(fresh, {"--metricdump"});
  EXPECT_TRUE(fresh.DumpMetricsToFile());
}

// GetConfigDirectory on real file-system objects in a per-test directory.
class ConfigDirectory : public ::testing::Test {
 protected:
  std::string Resolve(const std::vector<std::string>& words) {
    // A fresh object for each call, so resolving twice in a test never trips the "more than once"
    // rule.
    CommandLineArgs args;
    ParseArgs(args, words);
    return args.GetConfigDirectory();
  }
  std::string ErrorOf(const std::vector<std::string>& words) {
    // Turns the error thrown while resolving into its text, for comparison with the expected
    // messages.
    return TestSupport::ErrorOf([&] { Resolve(words); });
  }

  // The fixture is rebuilt for every TEST_F, so each test gets an empty directory.
  TestSupport::TempDir m_temp;
};

TEST_F(ConfigDirectory, DirectoriesAreReturnedUnchanged) {
  fs::create_directories(m_temp.path() / "conf");
  const std::string dir = (m_temp.path() / "conf").string();
  EXPECT_EQ(Resolve({"-c", dir}), dir) << "absolute directory";
  // The text comes back exactly as given, separators and "." parts included.
  EXPECT_EQ(Resolve({"-c", dir + "/"}), dir + "/") << "trailing separator is kept, not normalised";
  EXPECT_EQ(Resolve({"-c", dir + "/./"}), dir + "/./") << "no normalisation";

  fs::create_directory_symlink(m_temp.path() / "conf", m_temp.path() / "link");
  const std::string link = (m_temp.path() / "link").string();
  // The check goes through the link, but the result is the link path, not its target.
  EXPECT_EQ(Resolve({"-c", link}), link) << "a link to a directory is followed, the link path returned";
}

TEST_F(ConfigDirectory, RelativeDirectoryStaysRelative) {
  fs::create_directories(m_temp.path() / "conf");
  const fs::path previous = fs::current_path();
  // The working directory is shared by the whole process, so it is restored before the
  // expectations run.
  fs::current_path(m_temp.path());
  const std::string result = Resolve({"-c", "conf"});
  fs::current_path(previous);
  EXPECT_EQ(result, "conf");
}

TEST_F(ConfigDirectory, RegularFileGivesItsDirectory) {
  const fs::path file = m_temp.Write("x/collector.conf", "{}");
  // The result is the file's parent directory, with no trailing separator.
  EXPECT_EQ(Resolve({"-c", file.string()}), (m_temp.path() / "x").string());

  fs::create_symlink(file, m_temp.path() / "conf-link");
  // The directory of the link is the temporary root itself, not the "x" directory that holds the
  // target.
  EXPECT_EQ(Resolve({"-c", (m_temp.path() / "conf-link").string()}), m_temp.str())
      << "a link to a file gives the directory of the link";
}

TEST_F(ConfigDirectory, BareFileNameMeansTheWorkingDirectory) {
  // The callers join "<directory>/<file>"; an empty text would put the property files at "/".
  m_temp.Write("collector.conf", "{}");
  const fs::path previous = fs::current_path();
  fs::current_path(m_temp.path());
  const std::string bare = Resolve({"-c", "collector.conf"});
  const std::string dotted = Resolve({"-c", "./collector.conf"});
  fs::current_path(previous);
  // Both forms give "." rather than an empty text.
  EXPECT_EQ(bare, ".");
  EXPECT_EQ(dotted, ".");
}

TEST_F(ConfigDirectory, ReportsTheThreeErrors) {
  // A regular file, so the path below it names something that cannot exist.
  m_temp.Write("file", "");
  EXPECT_EQ(ErrorOf({}), "Command line argument for configuration directory is not present.") << "option missing";
  // An empty value is treated as no option at all.
  EXPECT_EQ(ErrorOf({"-c", ""}), "Command line argument for configuration directory is not present.")
      << "empty text is the same as no option";
  EXPECT_EQ(ErrorOf({"-c", (m_temp.path() / "missing").string()}), "The configuration directory does not exist.");
  EXPECT_EQ(ErrorOf({"-c", (m_temp.path() / "file" / "below").string()}), "The configuration directory does not exist.")
      << "a path through a regular file does not exist";
  fs::create_symlink(m_temp.path() / "nowhere", m_temp.path() / "dangling");
  EXPECT_EQ(ErrorOf({"-c", (m_temp.path() / "dangling").string()}), "The configuration directory does not exist.")
      << "a dangling link is followed";
  // /dev/null exists but is a character device, which gives the third error.
  EXPECT_EQ(ErrorOf({"-c", "/dev/null"}), "The configuration directory is not a directory.") << "character device";
}

TEST_F(ConfigDirectory, SocketIsNotADirectory) {
  const std::string path = (m_temp.path() / "sock").string();
  // A bound Unix socket leaves a file-system object that exists but is neither a directory nor a
  // regular file.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Checked before copying, so the path cannot overrun sun_path. The zeroed address keeps the
  // copied text null-terminated.
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  path.copy(address.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The socket is closed only after resolution, so it exists while the check runs.
  const std::string error = ErrorOf({"-c", path});
  ::close(fd);
  EXPECT_EQ(error, "The configuration directory is not a directory.");
}

}  // namespace
