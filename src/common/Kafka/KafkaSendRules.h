#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// The highest counter the cache writes into a name: 19 digits. Names with a
// counter of 20 digits that fits in 64 bits are still read (an earlier
// version wrote them once a name had reached that counter), so that they are
// replayed and counted against the bound.
inline constexpr std::uint64_t MAX_CACHE_FILE_COUNTER = 9999999999999999999ULL;
// Oldest first, the order in which replay reads cache files and the size
// bound deletes them: by the time in the name, then by the counter as a
// number (file 10 after file 9), then by the whole name.
bool ReplaysBefore(const CacheFileName& a, const std::string& nameA, const CacheFileName& b, const std::string& nameB);

// Is this librdkafka error code (an RdKafka::ErrorCode, from a produce call
// or a delivery report) one that no later attempt can change for the same
// message: too large for the producer or the broker, or a record the broker
// takes for malformed? Such a message is dropped at once; retrying it would
// only keep it queued for ever. Errors that can heal (a broker down,
// time-outs, a full local queue, an unknown topic or partition, missing
// rights) are not.
bool IsRefusedForGood(int errorCode);

// The top-level "groupName" of a message text; empty when the text has none
// (heartbeats) or is not JSON. Reads only as far as that member.
std::string GroupNameOf(std::string_view text);

// What names a group in the dropped-message line when the message has no
// "groupName".
inline constexpr const char* HEARTBEAT_GROUP_TEXT = "heartbeat";
inline constexpr const char* UNKNOWN_GROUP_TEXT = "unknown";

// The error line for a message dropped because Kafka refuses it for good:
// "Dropped a message that Kafka refuses for good (REASON). Topic: TOPIC,
// group: GROUP, size: N bytes." The topic and the group are quoted as outside
// text.
std::string RefusedForGoodLine(const std::string& reason, std::string_view topic, std::string_view group,
                               std::size_t bytes);

}  // namespace Common::Kafka
