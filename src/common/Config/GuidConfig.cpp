/*
 * Sets the collector's GUID once in m_guid, which GetGuid returns and refuses while empty. SetGuid
 * reads the mode from the environment, trims and lowercases it, and dispatches to ReadFile,
 * SetHostGuid or SetPresetGuid; an unset variable means file mode. ReadFile keeps a GUID already
 * held and turns to GenerateAndSaveGuid only when the file is missing. Each setter either stores a
 * GUID or throws, leaving m_guid unchanged.
 */
#include "common/Config/GuidConfig.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

#include "common/Config/PropertyFile.h"
#include "common/logging/Log.h"
#include "common/utils/GuidGenerator.h"
#include "common/utils/Utils.h"

namespace Common::Config {

namespace {

using Common::Logging::Log;

constexpr const char* WHITE_SPACE = " \t\r\n\v\f";

// All-white-space text gives an empty string: " \tabc \r" gives "abc".
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(WHITE_SPACE);
  if (first == std::string::npos) {
    return std::string();
  }
  const auto last = text.find_last_not_of(WHITE_SPACE);
  return text.substr(first, last - first + 1);
}

void LogEnvironment(const char* name, const std::string& value) {
  Log::Get()(Common::Logging::debug) << "Environment variable '" << name << "' value: " << value;
}

}  // namespace

GuidConfig::GuidConfig(const std::string& configDirectory, const std::string& filename)
    : m_configDirectory(configDirectory),
      m_filePath(configDirectory + "/" + (filename.empty() ? std::string(GUID_PROPERTIES_FILE) : filename)) {}

void GuidConfig::SetGuid() {
  const char* type = std::getenv(GUID_TYPE_ENV_VAR);
  // Unset means file mode. A set but blank variable trims to "" and throws "Unknown GUID type ''".
  if (type == nullptr) {
    ReadFile();
    return;
  }
  LogEnvironment(GUID_TYPE_ENV_VAR, type);
  std::string normalised = Trim(type);
  std::transform(normalised.begin(), normalised.end(), normalised.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (normalised == "host") {
    SetHostGuid();
  } else if (normalised == "file") {
    ReadFile();
  } else if (normalised == "preset") {
    SetPresetGuid();
  } else {
    throw std::runtime_error("Unknown GUID type '" + normalised + "' specified with " + GUID_TYPE_ENV_VAR);
  }
}

std::string GuidConfig::GetGuid() const {
  if (m_guid.empty()) {
    throw std::runtime_error("The guid information is missing.");
  }
  return m_guid;
}

// guid.properties: property lines (see PropertyFile.h) ended by a carriage
// return, a line feed or both; the key GUID in any letter case, the value
// without surrounding white space; the last GUID line wins.
void GuidConfig::ReadFile() {
  // A GUID set earlier is kept; the file is not read again.
  if (!m_guid.empty()) {
    return;
  }
  // Only a missing file gets a new GUID: one that exists but cannot be read
  // is an error, since replacing it would give the host another identity.
  const auto text = ReadPropertyFile(m_filePath);
  if (!text) {
    // A failed write throws before m_guid is set, so it stays empty.
    GenerateAndSaveGuid();
    return;
  }
  // A file without a GUID key leaves m_guid empty, so GetGuid throws; no new GUID is generated for
  // it.
  for (const auto& [key, value] : ParseProperties(*text, "\r\n")) {
    if (boost::algorithm::iequals(key, GUID_KEY)) {
      m_guid = Trim(value);
    }
  }
}

void GuidConfig::SetHostGuid() {
  std::string guidNamespace;
  if (const char* value = std::getenv(GUID_HOST_NAMESPACE_ENV_VAR)) {
    // Unset leaves the namespace empty, the same as a set but empty variable.
    guidNamespace = value;
    LogEnvironment(GUID_HOST_NAMESPACE_ENV_VAR, guidNamespace);
  }
  // A name-based GUID: the same namespace and host name give the same GUID at every start.
  m_guid = Common::Utils::GetGuidVersion5(guidNamespace, Common::Utils::GetHostName());
}

void GuidConfig::SetPresetGuid() {
  const char* value = std::getenv(GUID_OVERRIDE_ENV_VAR);
  if (value == nullptr) {
    throw std::runtime_error(std::string("A GUID override must be provided using ") + GUID_OVERRIDE_ENV_VAR +
                             " when setting the " + GUID_TYPE_ENV_VAR + " variable to 'preset'");
  }
  LogEnvironment(GUID_OVERRIDE_ENV_VAR, value);
  // The value is stored exactly as given once it passes validation; it is not trimmed.
  if (!Common::Utils::IsValidGUID(value)) {
    throw std::runtime_error(std::string("An invalid GUID was specified using ") + GUID_OVERRIDE_ENV_VAR);
  }
  m_guid = value;
}

void GuidConfig::GenerateAndSaveGuid() {
  const std::string guid = Common::Utils::GetGuidVersion4();
  // Written before it is stored, so a failed write throws and m_guid stays empty.
  WritePropertyFile(m_filePath, {std::string(GUID_KEY) + "=" + guid}, "Unable to write guid to guid file. Error: ");
  m_guid = guid;
}

}  // namespace Common::Config
