/*
 * Fills a DataBufferConfig from the "DataBuffer" object. Parse checks each required key in turn,
 * reads the enabled flag and then the size through ToSizeMB. It turns any JSON library error into
 * std::runtime_error, so callers catch one exception type. Both settings are logged at debug level
 * only after a successful read.
 */
#include "common/Config/Collection/DataBufferConfig.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/logging/Log.h"

namespace Common::Config::Collection {

namespace {

constexpr const char* DATA_BUFFER_KEY = "DataBuffer";
constexpr const char* ENABLED_KEY = "enabled";
constexpr const char* MAX_SIZE_KEY = "max_size_mb";

[[noreturn]] void MissingKey(const std::string& key) {
  throw std::runtime_error("Data buffer configuration keyword '" + key + "' is not present in the configuration");
}

// A fractional size is cut towards zero; a negative one means no room at all
// rather than wrapping round to an effectively unbounded cache.
std::uint64_t ToSizeMB(const nlohmann::json& value) {
  // Worked cases: 250 stays 250, -5 gives 0, 12.9 is cut to 12 and 1e30 is clamped to the largest
  // uint64. A value such as -0.5 truncates to -0 and, like anything not above zero, gives 0.
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) {
    const auto size = value.get<std::int64_t>();
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
  }
  const double size = std::trunc(value.get<double>());  // type error for anything but a number
  if (!(size > 0)) {
    return 0;
  }
  // The test uses >= because the uint64 maximum rounds up to 2^64 as a double, and converting 2^64
  // or more back to uint64 is undefined.
  if (size >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(size);
}

}  // namespace

void DataBufferConfig::Parse(const nlohmann::json& configuration) {
  try {
    if (!configuration.contains(DATA_BUFFER_KEY)) {
      MissingKey(DATA_BUFFER_KEY);
    }
    const auto& buffer = configuration.at(DATA_BUFFER_KEY);
    if (!buffer.contains(ENABLED_KEY)) {
      MissingKey(ENABLED_KEY);
    }
    m_enabled = buffer.at(ENABLED_KEY).get<bool>();
    if (!buffer.contains(MAX_SIZE_KEY)) {
      MissingKey(MAX_SIZE_KEY);
    }
    m_maxBufferSizeMB = ToSizeMB(buffer.at(MAX_SIZE_KEY));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
  auto& log = Logging::Log::Get();
  log(Logging::debug) << "Data buffering state: " << (m_enabled ? "true" : "false");
  log(Logging::debug) << "Data buffer max size (mb): " << m_maxBufferSizeMB;
}

}  // namespace Common::Config::Collection
