#include "common/Plugin/IdentifierManager.h"

#include <fstream>
#include <stdexcept>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/Config/PropertyFile.h"
#include "common/Config/Utilities.h"
#include "common/Plugin/JsonValidator.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/GuidGenerator.h"
#include "common/utils/JsonText.h"

namespace Common::Plugin {

namespace {

using Common::Logging::Log;

constexpr const char* WRITE_ERROR = "Failed to write identifier manager cache file";
// The identifiers are no secret; tools of the host may read the file.
constexpr mode_t CACHE_FILE_MODE = 0644;

// Serialises every rewrite of the cache file in the process: one plug-in
// group's manager must see the identifiers another one has just written.
std::mutex& CacheFileMutex() {
  static std::mutex mutex;
  return mutex;
}

std::int64_t NowSeconds() {
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return (Common::Utils::Clock::UtcNow() - epoch).total_seconds();
}

}  // namespace

IdentifierManager::IdentifierManager()
    : IdentifierManager(Common::Config::GetRootConfigurationDirectory() + PLUGIN_IDENTIFIER_CACHE,
                        Common::Config::GetRootConfigurationDirectory() + PLUGIN_IDENTIFIER_CACHE_SCHEMA) {}

IdentifierManager::IdentifierManager(const std::string& cacheFilename, const std::string& schemaFilename)
    : m_cacheFilename(cacheFilename), m_schemaFilename(schemaFilename) {
  std::lock_guard<std::mutex> lock(m_mutex);
  readIDMapCache();
}

// Identifier cache format: a JSON array of {"guid", "identifier"} objects.
void IdentifierManager::readIDMapCache() {
  JsonValidator validator;
  try {
    validator.setSchema(m_schemaFilename);
  } catch (const std::runtime_error& e) {
    Log::Get()(Common::Logging::error) << "Error reading user definition plugin schema '" << m_schemaFilename << "'. "
                                       << e.what();
  }
  if (!validator.validateJsonFile(m_cacheFilename, true)) {
    throw std::runtime_error(validator.getLastValidationError());
  }

  const nlohmann::json cache = readJsonFile(m_cacheFilename);
  if (!cache.is_array()) {
    return;
  }
  for (const auto& element : cache) {
    if (!element.is_object() || !element.contains("identifier") || !element.contains("guid")) {
      continue;
    }
    // The first element of an identifier wins.
    m_idMap.emplace(element["identifier"].get<std::string>(),
                    IdentifierProperties{element["guid"].get<std::string>(), 0});
  }
}

void IdentifierManager::mergeFromCache() {
  nlohmann::json cache;
  try {
    std::ifstream stream(m_cacheFilename, std::ios::in | std::ios::binary);
    if (!stream.is_open()) {
      return;
    }
    cache = Common::Utils::ParseJson(stream);
  } catch (const std::exception&) {
    // The file is replaced in one step, so a bad one was not written by this
    // process; it is overwritten from the table.
    return;
  }
  if (!cache.is_array()) {
    return;
  }
  for (const auto& element : cache) {
    if (!element.is_object()) {
      continue;
    }
    const auto identifier = element.find("identifier");
    const auto guid = element.find("guid");
    if (identifier == element.end() || guid == element.end() || !identifier->is_string() || !guid->is_string()) {
      continue;
    }
    m_idMap.emplace(identifier->get<std::string>(), IdentifierProperties{guid->get<std::string>(), 0});
  }
}

void IdentifierManager::cacheIDMap() {
  mergeFromCache();
  nlohmann::json cache = nlohmann::json::array();
  for (const auto& [identifier, properties] : m_idMap) {
    cache.push_back({{"identifier", identifier}, {"guid", properties.guid}});
  }
  try {
    // A reader (another manager being built) sees the old file or the new
    // one, never a part of either.
    Common::Config::ReplaceFile(m_cacheFilename, Common::Utils::DumpJson(cache), std::string(WRITE_ERROR) + ": ",
                                CACHE_FILE_MODE);
  } catch (const std::runtime_error&) {
    throw std::runtime_error(WRITE_ERROR);
  }
  m_unwritten.clear();
}

std::string IdentifierManager::getGuid(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto entry = m_idMap.find(identifier);
  if (entry != m_idMap.end() && m_unwritten.empty()) {
    return entry->second.guid;
  }

  std::lock_guard<std::mutex> fileLock(CacheFileMutex());
  if (entry == m_idMap.end()) {
    // Another manager may have given the identifier its GUID meanwhile.
    mergeFromCache();
    entry = m_idMap.find(identifier);
  }
  if (entry == m_idMap.end()) {
    const std::string guid = Common::Utils::GetGuidVersion4();
    entry = m_idMap.emplace(identifier, IdentifierProperties{guid, 0}).first;
    m_unwritten.insert(identifier);
  }
  if (!m_unwritten.empty()) {
    try {
      cacheIDMap();
    } catch (const std::runtime_error&) {
      // Only a GUID that is not stored yet makes its caller fail; the others
      // are safe in the file and the write is tried again next time.
      if (m_unwritten.count(identifier) != 0) {
        throw;
      }
    }
  }
  return entry->second.guid;
}

bool IdentifierManager::needsMetaUpdate(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto entry = m_idMap.find(identifier);
  if (entry == m_idMap.end()) {
    return true;
  }
  const std::int64_t now = NowSeconds();
  if (now - entry->second.lastUpdateTime < SYSTEM_PROPERTIES_UPDATE_INTERVAL) {
    return false;
  }
  Log::Get()(Common::Logging::debug) << "Identifier '" << identifier
                                     << "' requires an updated System_Properties message";
  entry->second.lastUpdateTime = now;
  return true;
}

std::uint64_t IdentifierManager::getGuidCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_idMap.size();
}

}  // namespace Common::Plugin
