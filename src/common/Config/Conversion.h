#pragma once

#include <string>
#include <vector>

namespace Common::Config {

// Where earlier releases wrote their log files.
inline constexpr const char* OLD_LOG_DIRECTORY = "/etc/darnu/collector";
inline constexpr const char* LEGACY_CONFIG_FILE = "collector.conf";
inline constexpr const char* LEGACY_CONFIG_RPMSAVE_SUFFIX = ".rpmsave";
inline constexpr const char* MIGRATED_LEGACY_CONFIG_FILE = "collector-2.3.conf";

// Start-up clean-up of what earlier releases left behind: removes their log
// files from OLD_LOG_DIRECTORY and migrates a legacy JSON configuration file
// once into the property files. Errors of the migration propagate.
void Conversion(const std::string& configDirectory, const std::string& logDirectory);
// The same with the old log directory given, so that it can be run on a copy.
void Conversion(const std::string& configDirectory, const std::string& logDirectory,
                const std::string& oldLogDirectory);

// Removes the regular files named "*.log" directly in oldLogDirectory, unless
// that is the log directory in use. Failures are logged per file, never thrown.
void RemoveOldLogFiles(const std::string& oldLogDirectory, const std::string& logDirectory);

// Migrates collector.conf (or collector.conf.rpmsave) of the configuration
// directory into zookeeper.properties, kafka.properties and, last,
// guid.properties, then renames it to collector-2.3.conf. Nothing happens
// when guid.properties exists. Because guid.properties is written last, a
// migration that fails part way is done again at the next start.
void MigrateLegacyConfiguration(const std::string& configDirectory);

// Writes the lines as a property file of mode 0600, replacing it as one step;
// no lines, no file. Throws "Unable to write settings to <file>. Error: <reason>".
void SaveSettingsToFile(const std::string& fileName, const std::vector<std::string>& lines);

}  // namespace Common::Config
