#pragma once

#include <iosfwd>
#include <string>
#include <utility>

namespace Common::Plugin {

// The plug-in test of the command line: runs one plug-in command once, as a
// configured plug-in would be run, and reports how many of its output lines
// pass the output schema.
class PluginValidator {
 public:
  explicit PluginValidator(std::string pluginScriptFile) : m_pluginScriptFile(std::move(pluginScriptFile)) {}

  // Prints the counts on standard output. True only when the run succeeded
  // (the command ran and wrote something) and no line was invalid.
  bool validate();
  // The same, printing to the given stream.
  bool validate(std::ostream& out);

 private:
  std::string m_pluginScriptFile;
};

}  // namespace Common::Plugin
