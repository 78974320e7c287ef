#pragma once

#include <cstdint>
#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/variables_map.hpp>

namespace Common::Config {

// Option names; each is declared to the parser as "long,short".
inline const std::string HELP_LONG = "help";
inline const std::string HELP_SHORT = "h";
inline const std::string CONFIGFILE_LONG = "config";
inline const std::string CONFIGFILE_SHORT = "c";
inline const std::string ECHOSTDOUT_LONG = "echo";
inline const std::string ECHOSTDOUT_SHORT = "e";
inline const std::string LOG_SEVERITY_LONG = "severity";
inline const std::string LOG_SEVERITY_SHORT = "s";
inline const std::string RUNFOR_LONG = "runfor";
inline const std::string RUNFOR_SHORT = "r";
inline const std::string VERSION_LONG = "version";
inline const std::string VERSION_SHORT = "v";
inline const std::string PLUGIN_TEST_LONG = "plugin";
inline const std::string PLUGIN_TEST_SHORT = "p";
inline const std::string METRICDUMP_LONG = "metricdump";
inline const std::string METRICDUMP_SHORT = "m";
inline const std::string LOGDIR_LONG = "logdir";
inline const std::string LOGDIR_SHORT = "l";

// Value type of --runfor: an unsigned 32-bit count of seconds. It has its own conversion
// so that a negative text is refused instead of wrapping round to about 136 years.
struct RunForSeconds {
  std::uint32_t seconds = 0;
};

// The agent's command line: the option table, the usage text and the parsed values.
// Used by the main thread only; holds no state beyond the parsed values.
class CommandLineArgs {
 public:
  CommandLineArgs();
  CommandLineArgs(const CommandLineArgs& other);
  CommandLineArgs& operator=(const CommandLineArgs&) = delete;

  // Parses the arguments (program name first). Every parser error is thrown as an
  // exception derived from std::exception; afterwards only GetUsage is meaningful.
  void Parse(int argc, const char* const argv[]);

  std::string GetUsage() const;

  bool PrintHelpInformation() const;
  bool PrintVersionInformation() const;
  bool EchoLogToSTDOUT() const;
  bool DumpMetricsToFile() const;

  std::uint32_t GetRunFor() const;
  std::string GetLogLevel() const;
  std::string GetLogDirectory() const;
  std::string GetPluginTestFilename() const;

  // The directory holding the property files: the --config value when it names a directory,
  // or the directory of the file it names. Throws std::runtime_error when the option is
  // missing or empty, the path does not exist or is neither a directory nor a regular file.
  std::string GetConfigDirectory() const;

 private:
  bool Given(const std::string& name) const;
  std::string Text(const std::string& name) const;

  boost::program_options::variables_map m_argMap;
  boost::program_options::options_description m_all;
  boost::program_options::options_description m_visible;
};

}  // namespace Common::Config
