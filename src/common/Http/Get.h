#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Common::Http {

// Time-outs of one exchange, in whole seconds.
inline constexpr std::int32_t HTTP_CONNECTION_TIMEOUT = 3;
inline constexpr std::int32_t HTTP_REQUEST_TIMEOUT = 10;
inline constexpr std::int32_t HTTP_RECEIVE_TIMEOUT = 10;

// A metadata answer is a few dozen bytes; an exchange stops reading (and
// fails) once the peer has sent this much, so that a misbehaving peer cannot
// grow the agent without limit.
inline constexpr std::size_t HTTP_MAX_RESPONSE_BYTES = 1024 * 1024;

// The deadlines of one exchange. Production always uses the defaults; tests
// shorten them to exercise a silent peer quickly.
struct HttpTimeouts {
  boost::posix_time::time_duration connect = boost::posix_time::seconds(HTTP_CONNECTION_TIMEOUT);
  boost::posix_time::time_duration request = boost::posix_time::seconds(HTTP_REQUEST_TIMEOUT);
  boost::posix_time::time_duration receive = boost::posix_time::seconds(HTTP_RECEIVE_TIMEOUT);
};

// One HTTP/1.0 GET. `connectionString` is a host followed by the path
// ("169.254.169.254/latest/meta-data/instance-type"); without any "/" the path
// is empty. Extra `headers` are whole header lines without line endings;
// `addMetadataHeader` adds "Metadata: true". On a 200 answer the body lines,
// trimmed and joined without separators, are stored in `responseString` and
// the result is true; on any failure the result is false and
// `responseString` keeps what the caller passed. Never throws.
bool Get(const std::string& connectionString, std::string& responseString, const std::vector<std::string>& headers,
         bool addMetadataHeader);
bool Get(const std::string& connectionString, std::string& responseString, bool addMetadataHeader);

// The same exchange against a given service or port ("http", "80"); the two
// forms above use "http" and the default time-outs.
bool GetFrom(const std::string& connectionString, const std::string& service, std::string& responseString,
             const std::vector<std::string>& headers, bool addMetadataHeader, const HttpTimeouts& timeouts = {});

}  // namespace Common::Http
