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
// The whole exchange, name resolution included. Each read has its own
// deadline, so without this a peer that sends a line (or a byte) just before
// every read deadline would hold the caller, and the agent's shutdown, for
// ever. A sound exchange needs one connection and one answer.
inline constexpr std::int32_t HTTP_EXCHANGE_TIMEOUT = HTTP_CONNECTION_TIMEOUT + HTTP_RECEIVE_TIMEOUT;

// A metadata answer is a few dozen bytes; an exchange stops reading (and
// fails) once the peer has sent this much, so that a misbehaving peer cannot
// grow the agent without limit. Every byte received counts: status line,
// header lines and body lines, blank ones included.
inline constexpr std::size_t HTTP_MAX_RESPONSE_BYTES = 1024 * 1024;

// Why an exchange ended early, after "Http client exception: ".
inline constexpr const char* HTTP_INTERRUPTED_TEXT = "The exchange was abandoned because the agent is stopping.";
inline constexpr const char* HTTP_EXCHANGE_DEADLINE_TEXT = "The exchange did not end within its deadline.";

// The deadlines of one exchange. Production always uses the defaults; tests
// shorten them to exercise a silent peer quickly.
struct HttpTimeouts {
  boost::posix_time::time_duration connect = boost::posix_time::seconds(HTTP_CONNECTION_TIMEOUT);
  boost::posix_time::time_duration request = boost::posix_time::seconds(HTTP_REQUEST_TIMEOUT);
  boost::posix_time::time_duration receive = boost::posix_time::seconds(HTTP_RECEIVE_TIMEOUT);
  boost::posix_time::time_duration exchange = boost::posix_time::seconds(HTTP_EXCHANGE_TIMEOUT);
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
// forms above use "http" and the default time-outs. `interruptDescriptor`
// (-1: none) is a descriptor that becomes readable, for good, when the agent
// is stopping: the exchange in flight then ends at once, and one started
// afterwards fails at once.
bool GetFrom(const std::string& connectionString, const std::string& service, std::string& responseString,
             const std::vector<std::string>& headers, bool addMetadataHeader, const HttpTimeouts& timeouts = {},
             int interruptDescriptor = -1);

// Binds every exchange made on the calling thread while the object lives,
// and given no descriptor of its own, to an interrupt descriptor (as taken by
// GetFrom). The metadata readers sit several calls below the collection that
// uses them; the collection sets this once instead of handing the descriptor
// down. Nests: the previous binding comes back on destruction.
class ScopedInterrupt {
 public:
  explicit ScopedInterrupt(int interruptDescriptor);
  ~ScopedInterrupt();
  ScopedInterrupt(const ScopedInterrupt&) = delete;
  ScopedInterrupt& operator=(const ScopedInterrupt&) = delete;

 private:
  int m_previous;
};

}  // namespace Common::Http
