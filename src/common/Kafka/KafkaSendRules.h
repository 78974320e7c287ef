#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/Config/Collection/DataStreamingConfig.h"

namespace Common::Kafka {

// May a send pass at this local hour (0-23) produce, as far as the streaming
// window goes? Only a scheduled window restricts: from its start hour up to,
// not including, its end hour, wrapping past midnight when the start lies
// after the end; equal hours (refused by the settings) restrict nothing.
bool StreamingWindowAllowsHour(const Config::Collection::DataStreamingConfig& streaming, int localHour);
// The same for the local time now (clock seam). Throws "could not convert
// calendar time to local time" when there is no usable local time.
bool StreamingWindowAllows(const Config::Collection::DataStreamingConfig& streaming);

// The warning for a data buffer that looks too small to hold the messages of
// the hours outside a scheduled window, given the average bytes per cache
// write (one write per minute of not sending); none when it is large enough,
// the average is zero or the window is not scheduled.
std::optional<std::string> DataBufferSizeWarning(double averageBytesPerWrite, std::uint64_t maxBufferSizeMB,
                                                 const Config::Collection::DataStreamingConfig& streaming);

// The parts of a cache file name "cache_%Y-%m-%d_%H-%M-%S.%N.json", so that
// replay touches only the cache's own files and orders them oldest first.
struct CacheFileName {
  std::string time;       // "2024-03-05_14-07-00"
  std::uint64_t counter;  // the file counter
};
std::optional<CacheFileName> ParseCacheFileName(const std::string& fileName);

}  // namespace Common::Kafka
