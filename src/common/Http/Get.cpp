/*
 * Performs one HTTP/1.0 GET over a BlockingAsyncHttpClient and reports the outcome as a bool
 * instead of throwing. GetFrom splits the connection string into host and path, connects, and
 * writes the whole request in one write. It then reads the status line, then header lines up to
 * the first blank one, then body lines until the server closes. When the caller passes no
 * interrupt descriptor, the thread-local one bound by ScopedInterrupt is used. The Get overloads
 * fix the service to "http" and use the default time-outs.
 */
#include "common/Http/Get.h"

#include <chrono>
#include <exception>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/error.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/system/system_error.hpp>

#include "common/Http/BlockingAsyncHttpClient.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/JsonText.h"

namespace Common::Http {

namespace {

using Common::Logging::debug;
using Common::Logging::Log;

const char* const HTTP_SERVICE = "http";

// Per thread, so a binding made on one thread never reaches exchanges on another; -1 means none.
thread_local int threadInterrupt = -1;

}  // namespace

bool GetFrom(const std::string& connectionString, const std::string& service, std::string& responseString,
             const std::vector<std::string>& headers, bool addMetadataHeader, const HttpTimeouts& timeouts,
             int interruptDescriptor) {
  try {
    auto& log = Log::Get();
    const auto slash = connectionString.find('/');
    const std::string host = connectionString.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : connectionString.substr(slash);

    BlockingAsyncHttpClient client(HTTP_MAX_RESPONSE_BYTES,
                                   interruptDescriptor >= 0 ? interruptDescriptor : threadInterrupt);
    // Taken once, before connect, so name resolution and every later read count against the same
    // total.
    client.SetExchangeDeadline(Common::Utils::Clock::SteadyNow() +
                               std::chrono::microseconds(timeouts.exchange.total_microseconds()));
    log(debug) << "Attempting HTTP connection to: " << host;
    client.connect(host, service, timeouts.connect);
    log(debug) << "Successful HTTP connection to: " << host;

    std::string request = "GET " + path + " HTTP/1.0\r\n";
    request += "Host: " + host + "\r\n";
    request += "Accept: */*\r\n";
    for (const auto& header : headers) {
      request += header + "\r\n";
    }
    if (addMetadataHeader) {
      request += "Metadata: true\r\n";
    }
    request += "Connection: close\r\n\r\n";
    log(debug) << "HTTP GET request: " << request;
    // write_line adds one more "\n" after the blank line; servers ignore it.
    client.write_line(request, timeouts.request);

    const std::string statusLine = client.read_line(timeouts.receive);
    log(debug) << "HTTP GET response: " << Common::Utils::QuoteOutsideText(statusLine);
    std::istringstream status(statusLine);
    std::string version;
    unsigned int code = 0;
    std::string message;
    status >> version;
    status >> code;
    std::getline(status, message);
    // Fails when no numeric code follows the version, as in "HTTP/1.0 OK", or when the first word
    // does not start with "HTTP/".
    if (!status || version.rfind("HTTP/", 0) != 0) {
      log(debug) << "Invalid response string from get request to url " << connectionString << " .";
      return false;
    }
    if (code != 200) {
      log(debug) << "Response returned with status code " << code << " from url " << connectionString << " .";
      return false;
    }

    // The first header is read before the loop, so a blank line straight after the status line
    // ends the headers at once; trimming makes the "\r" left of a CRLF line count as blank.
    std::string header = client.read_line(timeouts.receive);
    log(debug) << "HTTP GET response Header: " << Common::Utils::QuoteOutsideText(header);
    boost::algorithm::trim(header);
    while (!header.empty()) {
      header = client.read_line(timeouts.receive);
      log(debug) << "HTTP GET response header: " << Common::Utils::QuoteOutsideText(header);
      boost::algorithm::trim(header);
    }

    // The answer ends only when the server closes the connection: HTTP/1.0
    // without a length.
    std::string body;
    // Only end of file ends the body normally; other system_errors are rethrown, and the deadline,
    // budget and interrupt failures are not system_errors, so all reach the outer handler and give
    // false.
    try {
      for (;;) {
        std::string line = client.read_line(timeouts.receive);
        // Lines are trimmed and joined with no separator: "a \r" then "b" gives "ab".
        boost::algorithm::trim(line);
        log(debug) << "HTTP GET content: " << Common::Utils::QuoteOutsideText(line);
        body += line;
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() != boost::asio::error::eof) {
        throw;
      }
    }
    // The only write to responseString, so every false return leaves the caller's value untouched.
    responseString = body;
    log(debug) << "HTTP GET returned response: " << Common::Utils::QuoteOutsideText(body);
    return true;
  } catch (const std::exception& e) {
    // Logging is guarded too, so a failure while logging cannot escape a function that must not
    // throw.
    try {
      Log::Get()(debug) << "Http client exception: " << e.what() << "\n";
    } catch (...) {
    }
    return false;
  } catch (...) {
    return false;
  }
}

// Saves the current binding and restores it on destruction, so nested scopes unwind in order.
ScopedInterrupt::ScopedInterrupt(int interruptDescriptor) : m_previous(threadInterrupt) {
  threadInterrupt = interruptDescriptor;
}

ScopedInterrupt::~ScopedInterrupt() {
  threadInterrupt = m_previous;
}

bool Get(const std::string& connectionString, std::string& responseString, const std::vector<std::string>& headers,
         bool addMetadataHeader) {
  return GetFrom(connectionString, HTTP_SERVICE, responseString, headers, addMetadataHeader);
}

bool Get(const std::string& connectionString, std::string& responseString, bool addMetadataHeader) {
  return GetFrom(connectionString, HTTP_SERVICE, responseString, {}, addMetadataHeader);
}

}  // namespace Common::Http
