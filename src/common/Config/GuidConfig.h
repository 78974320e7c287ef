#pragma once

#include <cstdint>
#include <string>

namespace Common::Config {

inline constexpr const char* GUID_PROPERTIES_FILE = "guid.properties";
inline constexpr const char* GUID_KEY = "GUID";
inline constexpr const char* GUID_TYPE_ENV_VAR = "XKT_GUID_TYPE";
inline constexpr const char* GUID_HOST_NAMESPACE_ENV_VAR = "XKT_HOST_GUID_NAMESPACE";
inline constexpr const char* GUID_OVERRIDE_ENV_VAR = "XKT_GUID";

// Scoped, so that FILE does not hide the C library's FILE in this namespace.
enum class GuidType : std::uint8_t { HOST = 0, FILE = 1, PRESET = 2 };

// Establishes the collector's GUID once at start-up. XKT_GUID_TYPE chooses how:
// "file" (the default) reads guid.properties in the configuration directory
// and creates it with a new random GUID when it does not exist; "host" derives
// the GUID from the host name; "preset" takes XKT_GUID.
class GuidConfig {
 public:
  // An empty filename means guid.properties.
  GuidConfig(const std::string& configDirectory, const std::string& filename);

  // Selects the mode and sets the GUID; throws std::runtime_error on failure.
  void SetGuid();
  // Throws "The guid information is missing." until a GUID was set.
  std::string GetGuid() const;

  void ReadFile();
  void SetHostGuid();
  void SetPresetGuid();
  void GenerateAndSaveGuid();

 private:
  std::string m_configDirectory;
  std::string m_filePath;
  std::string m_guid;
};

}  // namespace Common::Config
