#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace Common::Config::Collection {

// The "DataBuffer" object of the collector configuration: whether metric
// messages that may not be sent are kept on disk, and how much disk the
// cache files may take in all.
class DataBufferConfig {
 public:
  static constexpr std::uint64_t DEFAULT_MAX_BUFFER_SIZE_MB = 100;

  DataBufferConfig() = default;
  DataBufferConfig(std::uint64_t maxBufferSizeMB, bool enabled)
      : m_maxBufferSizeMB(maxBufferSizeMB), m_enabled(enabled) {}

  // Reads "DataBuffer" from the whole configuration document. Throws
  // std::runtime_error with the reason; values stored before the failing key
  // stay stored.
  void Parse(const nlohmann::json& configuration);

  std::uint64_t GetMaxBufferSizeMB() const { return m_maxBufferSizeMB; }
  bool IsEnabled() const { return m_enabled; }

 private:
  std::uint64_t m_maxBufferSizeMB = DEFAULT_MAX_BUFFER_SIZE_MB;
  bool m_enabled = false;
};

}  // namespace Common::Config::Collection
