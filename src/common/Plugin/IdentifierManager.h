#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace Common::Plugin {

// Identifier cache and its schema, relative to the configuration directory.
inline constexpr const char* PLUGIN_IDENTIFIER_CACHE = "plugin/identifiers.json";
inline constexpr const char* PLUGIN_IDENTIFIER_CACHE_SCHEMA = "plugin/schema/identifierSchema.json";
// Seconds between two properties records of one identifier.
inline constexpr std::int64_t SYSTEM_PROPERTIES_UPDATE_INTERVAL = 3600;

struct IdentifierProperties {
  std::string guid;
  // When the identifier last needed a properties record (seconds since the
  // Unix epoch); 0 = never. Kept in memory only.
  std::int64_t lastUpdateTime = 0;
};

// Gives each plug-in identifier a GUID that survives restarts through a JSON
// cache file, and says when an identifier is due for a properties record.
//
// Every plug-in group has its own manager, and all of them share the one
// cache file: a rewrite happens under a process-wide lock, merges what other
// managers wrote meanwhile, and replaces the file in one step, so no
// identifier is lost and none gets a second GUID.
class IdentifierManager {
 public:
  IdentifierManager();
  // Reads the cache; throws what reading throws (missing, empty or invalid file).
  IdentifierManager(const std::string& cacheFilename, const std::string& schemaFilename);
  IdentifierManager(const IdentifierManager&) = delete;
  IdentifierManager& operator=(const IdentifierManager&) = delete;

  // The identifier's GUID; a new identifier gets a random one, written to the
  // cache at once. Throws "Failed to write identifier manager cache file"
  // when the file cannot be written; the GUID is kept and the write is tried
  // again by later calls.
  std::string getGuid(const std::string& identifier);
  // Whether a properties record is due for the identifier now; records the
  // time when it is.
  bool needsMetaUpdate(const std::string& identifier);
  std::uint64_t getGuidCount();

 private:
  void readIDMapCache();
  void cacheIDMap();
  // Adds the entries of the cache file that this table lacks; best effort.
  void mergeFromCache();

  std::map<std::string, IdentifierProperties> m_idMap;
  std::string m_cacheFilename;
  std::string m_schemaFilename;
  std::mutex m_mutex;
  // Identifiers given a GUID that is not in the file yet.
  std::set<std::string> m_unwritten;
};

}  // namespace Common::Plugin
