#pragma once

#include <string>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Common::Http {

// A line-oriented TCP client whose blocking calls are asynchronous operations
// driven by the calling thread, each bounded by its own deadline: when the
// deadline passes, the deadline actor closes the socket and the pending
// operation ends with operation_aborted. Failures are thrown as
// boost::system::system_error. One client serves one exchange.
class BlockingAsyncHttpClient {
 public:
  BlockingAsyncHttpClient();
  ~BlockingAsyncHttpClient();
  BlockingAsyncHttpClient(const BlockingAsyncHttpClient&) = delete;
  BlockingAsyncHttpClient& operator=(const BlockingAsyncHttpClient&) = delete;

  // Resolves (outside the deadline) and connects to the first endpoint that
  // accepts. `service` is a service name ("http") or a port number.
  void connect(const std::string& host, const std::string& service, boost::posix_time::time_duration timeout);
  // Writes the line and one "\n".
  void write_line(const std::string& line, boost::posix_time::time_duration timeout);
  // The next line without its "\n" (a "\r" before it stays). A last line
  // that the peer ended by closing the connection is delivered; after it, end
  // of file is thrown.
  std::string read_line(boost::posix_time::time_duration timeout);

 private:
  void check_deadline();
  // Runs handlers one at a time until the operation's handler replaced the
  // would-block code.
  void run_until_done(const boost::system::error_code& result);

  boost::asio::io_context m_io_service;
  boost::asio::ip::tcp::socket m_socket;
  boost::asio::deadline_timer m_deadline;
  boost::asio::streambuf m_input_buffer;
  // The peer closed its side. Asking the socket again would wait for a
  // readiness event that the reactor has already consumed (until the
  // deadline), so later reads answer from the buffer alone.
  bool m_endOfFile = false;
};

}  // namespace Common::Http
