/*
 * Runs the start-up clean-up in a fixed order: Conversion logs the two directories, removes old
 * log files, then migrates the legacy configuration. RemoveOldLogFiles skips the old directory
 * when SameDirectory finds it is the log directory in use, and logs its failures instead of
 * throwing. MigrateLegacyConfiguration reads the legacy JSON file through JsonConfigFile, builds
 * "key=value" lines and writes them with SaveSettingsToFile. It then renames the legacy file, so
 * its errors reach the caller.
 */
#include "common/Config/Conversion.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "common/Config/GuidConfig.h"
#include "common/Config/JsonConfigFile.h"
#include "common/Config/KafkaConfigFile.h"
#include "common/Config/PropertyFile.h"
#include "common/Config/ZookeeperConfigFile.h"
#include "common/logging/Log.h"

namespace Common::Config {

namespace fs = std::filesystem;
using Common::Logging::Log;

namespace {

constexpr const char* OLD_LOG_EXTENSION = ".log";

// Directory texts compared as directories: "/a/b", "/a/b/" and "/a/./b" are the
// same; so is a link to the directory.
bool SameDirectory(const std::string& left, const std::string& right) {
  // lexically_normal keeps a trailing slash, so trailing slashes are stripped, but never the lone
  // "/" of the root: "/a/./b/" becomes "/a/b/", then "/a/b".
  const auto normal = [](const std::string& text) {
    std::string result = fs::path(text).lexically_normal().string();
    while (result.size() > 1 && result.back() == '/') {
      result.pop_back();
    }
    return result;
  };
  if (normal(left) == normal(right)) {
    return true;
  }
  // Only reached when the texts differ; any failure to check the paths counts as different
  // directories.
  std::error_code error;
  return fs::equivalent(left, right, error) && !error;
}

// Only an actual not_found counts as absent; a status failure of another kind, such as permission
// denied, counts as present.
bool IsNotFound(const fs::path& path) {
  std::error_code error;
  return fs::status(path, error).type() == fs::file_type::not_found;
}

}  // namespace

void Conversion(const std::string& configDirectory, const std::string& logDirectory) {
  // Same as the three-argument form with the default old log directory.
  Conversion(configDirectory, logDirectory, OLD_LOG_DIRECTORY);
}

void Conversion(const std::string& configDirectory, const std::string& logDirectory,
                const std::string& oldLogDirectory) {
  Log::Get()(Common::Logging::debug) << "Conversion with config directory: " << configDirectory
                                     << " and log directory: " << logDirectory;
  // Removal runs first and logs rather than throws, so its failures do not hold back the
  // migration.
  RemoveOldLogFiles(oldLogDirectory, logDirectory);
  MigrateLegacyConfiguration(configDirectory);
}

void RemoveOldLogFiles(const std::string& oldLogDirectory, const std::string& logDirectory) {
  // An empty log directory is never compared, so the old files are removed.
  if (!logDirectory.empty() && SameDirectory(logDirectory, oldLogDirectory)) {
    return;
  }
  std::error_code error;
  // A missing old directory, or one whose status cannot be read, ends the removal quietly.
  if (!fs::is_directory(oldLogDirectory, error)) {
    return;
  }
  fs::directory_iterator end;
  // The first open or advance error ends the loop; it is reported once after it.
  for (fs::directory_iterator entry(oldLogDirectory, error); !error && entry != end; entry.increment(error)) {
    try {
      const std::string name = entry->path().filename().string();
      const auto dot = name.rfind('.');
      // Matches on the text after the last dot: "x.log" and ".log" match, "x.log.1" does not.
      if (dot == std::string::npos || name.compare(dot, std::string::npos, OLD_LOG_EXTENSION) != 0) {
        continue;
      }
      // The test follows symbolic links, so a link to a regular file passes and fs::remove deletes
      // the link itself; directories named "*.log" stay.
      if (fs::is_regular_file(entry->path())) {
        fs::remove(entry->path());
      }
    } catch (const std::exception& e) {
      Log::Get()(Common::Logging::error) << "Log file removal failure: " << e.what();
    }
  }
  // Only an error from opening or advancing the directory reaches here.
  if (error) {
    Log::Get()(Common::Logging::error) << "Log file removal failure: " << oldLogDirectory << ": " << error.message();
  }
}

void MigrateLegacyConfiguration(const std::string& configDirectory) {
  const std::string guidFile = configDirectory + "/" + GUID_PROPERTIES_FILE;
  // An existing guid.properties, or one whose status fails other than not_found, means the
  // migration already ran.
  if (!IsNotFound(guidFile)) {
    return;
  }
  std::string legacyFile = configDirectory + "/" + LEGACY_CONFIG_FILE;
  // The plain legacy file wins; the rpmsave copy is used only when it is absent.
  if (IsNotFound(legacyFile)) {
    legacyFile += LEGACY_CONFIG_RPMSAVE_SUFFIX;
    if (IsNotFound(legacyFile)) {
      return;
    }
  }

  Log::Get()(Common::Logging::info) << "Migrating information from " << legacyFile << " to new property files";
  JsonConfigFile legacy;
  // May rewrite the legacy file with a new GUID and sets a missing or version-1 node path to
  // version 2. A missing connection member makes GetConfigValue throw before any file is written.
  legacy.ReadConfigFile(legacyFile);

  std::string guid;
  std::string connection;
  std::string nodePath;
  legacy.GetConfigValue(ConfigKeys::GlobalUniqueID, guid);
  legacy.GetConfigValue(ConfigKeys::ZookeeperConnection, connection);
  legacy.GetConfigValue(ConfigKeys::ZookeeperZNode, nodePath);

  std::vector<std::string> zookeeperLines{std::string(ZOOKEEPER_CONNECTION_KEY) + "=" + connection};
  // Because of that replacement, a legacy file without a custom node path yields only the
  // connection line.
  if (nodePath != ZNODE_PATH_VERSION_1 && nodePath != ZNODE_PATH_VERSION_2) {
    zookeeperLines.push_back(std::string(ZOOKEEPER_NODE_PATH_KEY) + "=" + nodePath);
  }

  // The reader's stand-in for a file without Kafka options is not an option
  // the user chose, so it is not written.
  auto kafkaOptions = legacy.GetKafkaOptions();
  if (kafkaOptions.size() == 1 && kafkaOptions.front().first == KAFKA_LOG_CONNECTION_CLOSE_KEY &&
      kafkaOptions.front().second == KAFKA_LOG_CONNECTION_CLOSE_DEFAULT) {
    kafkaOptions.clear();
  }
  std::vector<std::string> kafkaLines;
  for (const auto& [key, value] : kafkaOptions) {
    kafkaLines.push_back(key + "=" + value);
  }

  // guid.properties marks the migration as done, so it comes last: a failure
  // before it leaves the legacy file to be migrated again at the next start.
  SaveSettingsToFile(configDirectory + "/" + ZOOKEEPER_PROPERTIES_FILE, zookeeperLines);
  // An empty kafkaLines writes no kafka.properties, so the default option is supplied when the
  // file is read.
  SaveSettingsToFile(configDirectory + "/" + KAFKA_PROPERTIES_FILE, kafkaLines);
  SaveSettingsToFile(guidFile, {std::string(GUID_KEY) + "=" + guid});

  const std::string migratedFile = configDirectory + "/" + MIGRATED_LEGACY_CONFIG_FILE;
  Log::Get()(Common::Logging::info) << "Renaming " << legacyFile << " to " << migratedFile;
  // A failed rename throws after guid.properties exists, so the next start does not migrate again.
  fs::rename(legacyFile, migratedFile);
}

void SaveSettingsToFile(const std::string& fileName, const std::vector<std::string>& lines) {
  if (lines.empty()) {
    return;
  }
  WritePropertyFile(fileName, lines, "Unable to write settings to " + fileName + ". Error: ");
}

}  // namespace Common::Config
