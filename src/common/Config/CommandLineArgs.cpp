#include "common/Config/CommandLineArgs.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/any.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>

namespace po = boost::program_options;

namespace Common::Config {

namespace {

constexpr unsigned USAGE_LINE_LENGTH = 80;
constexpr unsigned MIN_DESCRIPTION_LENGTH = 40;
const std::string VISIBLE_CAPTION = "Options";

std::string Declaration(const std::string& longName, const std::string& shortName) {
  return longName + "," + shortName;
}

// First column of one usage line: the option's names and, for a valued option, "arg" with
// the default when its text is not empty.
std::string FirstColumn(const po::option_description& option) {
  return "  " + option.format_name() + " " + option.format_parameter();
}

// Writes a description into a column of the given room, continuation lines indented by
// `indent` blanks. A cut inside a word moves back to the last blank when that blank lies
// within half the room; a single blank that would start a continuation line is dropped.
void WriteWrapped(std::ostream& out, const std::string& text, std::size_t indent, std::size_t room) {
  std::size_t begin = 0;
  bool firstLine = true;
  while (begin < text.size()) {
    if (!firstLine && text[begin] == ' ' && begin + 1 < text.size() && text[begin + 1] != ' ') {
      ++begin;
    }
    std::size_t end = begin + std::min(room, text.size() - begin);
    if (text[end - 1] != ' ' && end < text.size() && text[end] != ' ') {
      std::size_t blank = text.rfind(' ', end - 1);
      if (blank != std::string::npos && blank >= begin && end - (blank + 1) < room / 2) {
        end = blank + 1;
      }
    }
    out << text.substr(begin, end - begin);
    begin = end;
    if (begin < text.size()) {
      out << "\n" << std::string(indent, ' ');
    }
    firstLine = false;
  }
}

}  // namespace

// Conversion of the --runfor text, found by the option parser through argument-dependent lookup.
void validate(boost::any& value, const std::vector<std::string>& values, RunForSeconds*, int) {
  po::validators::check_first_occurrence(value);
  const std::string& text = po::validators::get_single_string(values);
  if (!text.empty() && text.front() == '-') {
    throw po::invalid_option_value(text);
  }
  try {
    value = RunForSeconds{boost::lexical_cast<std::uint32_t>(text)};
  } catch (const boost::bad_lexical_cast&) {
    throw po::invalid_option_value(text);
  }
}

CommandLineArgs::CommandLineArgs()
    : m_all("All Options", USAGE_LINE_LENGTH, MIN_DESCRIPTION_LENGTH),
      m_visible(VISIBLE_CAPTION, USAGE_LINE_LENGTH, MIN_DESCRIPTION_LENGTH) {
  po::options_description hidden("", USAGE_LINE_LENGTH, MIN_DESCRIPTION_LENGTH);

  // Valued options default to the empty text so that every accessor has a value after Parse;
  // an empty default is not printed in the usage text.
  auto visible = m_visible.add_options();
  visible(Declaration(HELP_LONG, HELP_SHORT).c_str(), "Print Usage Information");
  visible(Declaration(CONFIGFILE_LONG, CONFIGFILE_SHORT).c_str(), po::value<std::string>()->default_value(""),
          "Collector Configuration Directory");
  visible(Declaration(ECHOSTDOUT_LONG, ECHOSTDOUT_SHORT).c_str(), "Echo log to standard out");
  visible(Declaration(RUNFOR_LONG, RUNFOR_SHORT).c_str(),
          po::value<RunForSeconds>()->default_value(RunForSeconds{}, "0"),
          "Run the collector for a specified amount of time (in seconds). 0 = forever");
  visible(Declaration(LOG_SEVERITY_LONG, LOG_SEVERITY_SHORT).c_str(), po::value<std::string>()->default_value(""),
          "Set logging severity: fine, debug, info, warning, error, or fatal");
  visible(Declaration(VERSION_LONG, VERSION_SHORT).c_str(), "Print Version Information");
  visible(Declaration(PLUGIN_TEST_LONG, PLUGIN_TEST_SHORT).c_str(), po::value<std::string>()->default_value(""),
          "Validate the JSON output of a plugin");
  visible(Declaration(LOGDIR_LONG, LOGDIR_SHORT).c_str(), po::value<std::string>()->default_value(""),
          "Collector Logging Directory");

  hidden.add_options()(Declaration(METRICDUMP_LONG, METRICDUMP_SHORT).c_str(), "Dump collected metrics to file.");

  m_all.add(m_visible).add(hidden);
}

CommandLineArgs::CommandLineArgs(const CommandLineArgs& other) = default;

void CommandLineArgs::Parse(int argc, const char* const argv[]) {
  // No positional arguments are accepted: with an empty positional table a bare word is
  // reported instead of being dropped silently.
  const po::positional_options_description noPositionals;
  po::store(po::command_line_parser(argc, argv).options(m_all).positional(noPositionals).run(), m_argMap);
  po::notify(m_argMap);
}

// The layout of the usage text is fixed (operators and scripts compare it), so it is laid out
// here from the visible option table rather than by the library's printer, whose wrapping
// column differs between releases.
std::string CommandLineArgs::GetUsage() const {
  std::ostringstream out;
  out << "\nProgram Usage:\n";
  out << VISIBLE_CAPTION << ":\n";

  const auto& options = m_visible.options();
  std::size_t width = 23;
  for (const auto& option : options) {
    width = std::max(width, FirstColumn(*option).size());
  }
  width = std::min<std::size_t>(width, USAGE_LINE_LENGTH - MIN_DESCRIPTION_LENGTH - 1) + 1;

  for (const auto& option : options) {
    const std::string first = FirstColumn(*option);
    out << first;
    if (!option->description().empty()) {
      if (first.size() >= width) {
        out << "\n" << std::string(width, ' ');
      } else {
        out << std::string(width - first.size(), ' ');
      }
      WriteWrapped(out, option->description(), width, USAGE_LINE_LENGTH - width);
    }
    out << "\n";
  }
  out << "\n";
  return out.str();
}

bool CommandLineArgs::Given(const std::string& name) const {
  return m_argMap.count(name) > 0;
}

std::string CommandLineArgs::Text(const std::string& name) const {
  auto found = m_argMap.find(name);
  if (found == m_argMap.end()) {
    return {};
  }
  return found->second.as<std::string>();
}

bool CommandLineArgs::PrintHelpInformation() const {
  return Given(HELP_LONG);
}

bool CommandLineArgs::PrintVersionInformation() const {
  return Given(VERSION_LONG);
}

bool CommandLineArgs::EchoLogToSTDOUT() const {
  return Given(ECHOSTDOUT_LONG);
}

bool CommandLineArgs::DumpMetricsToFile() const {
  return Given(METRICDUMP_LONG);
}

std::uint32_t CommandLineArgs::GetRunFor() const {
  auto found = m_argMap.find(RUNFOR_LONG);
  if (found == m_argMap.end()) {
    return 0;
  }
  return found->second.as<RunForSeconds>().seconds;
}

std::string CommandLineArgs::GetLogLevel() const {
  return Text(LOG_SEVERITY_LONG);
}

std::string CommandLineArgs::GetLogDirectory() const {
  return Text(LOGDIR_LONG);
}

std::string CommandLineArgs::GetPluginTestFilename() const {
  return Text(PLUGIN_TEST_LONG);
}

std::string CommandLineArgs::GetConfigDirectory() const {
  const std::string configured = Text(CONFIGFILE_LONG);
  if (configured.empty()) {
    throw std::runtime_error("Command line argument for configuration directory is not present.");
  }

  const std::filesystem::path path(configured);
  // Follows symbolic links; only absence is reported as "not found", any other failure
  // (for example permission denied) is thrown with the system's reason.
  const std::filesystem::file_status status = std::filesystem::status(path);
  if (status.type() == std::filesystem::file_type::not_found) {
    throw std::runtime_error("The configuration directory does not exist.");
  }
  if (std::filesystem::is_regular_file(status)) {
    // The legacy configuration file may be named instead of its directory. A bare file
    // name lies in the working directory; "." keeps the later "<dir>/<file>" joins there
    // instead of at the root directory.
    std::string parent = path.parent_path().string();
    return parent.empty() ? std::string(".") : parent;
  }
  if (!std::filesystem::is_directory(status)) {
    throw std::runtime_error("The configuration directory is not a directory.");
  }
  return configured;
}

}  // namespace Common::Config
