#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Common::Http {

// A line-oriented TCP client whose blocking calls are asynchronous operations
// driven by the calling thread, each bounded by its own deadline: when the
// deadline passes, the deadline actor closes the socket and the pending
// operation ends with operation_aborted. Failures are thrown as
// boost::system::system_error. One client serves one exchange.
//
// Beyond the per-operation deadlines, one exchange is bounded as a whole:
// - an exchange deadline (SetExchangeDeadline) that no operation, name
//   resolution included, waits past: a peer that answers a line just before
//   every read deadline cannot keep the caller for ever;
// - a byte budget that every byte received counts against (status line,
//   headers, body, blank lines alike);
// - an interrupt descriptor: once it is readable (the agent is stopping), the
//   operation in flight ends at once and every later one fails at once.
// These end the exchange with std::runtime_error naming the cause.
//
// Every deadline runs on the steady clock (read through the clock seam), so a
// wall clock stepped back or forward neither lengthens nor cuts an exchange.
class BlockingAsyncHttpClient {
 public:
  // `interruptDescriptor` (-1: none) is only polled, never read, so a latch
  // that stays readable for good works; the client keeps its own duplicate.
  explicit BlockingAsyncHttpClient(std::size_t maxReceivedBytes, int interruptDescriptor = -1);
  BlockingAsyncHttpClient();
  ~BlockingAsyncHttpClient();
  BlockingAsyncHttpClient(const BlockingAsyncHttpClient&) = delete;
  BlockingAsyncHttpClient& operator=(const BlockingAsyncHttpClient&) = delete;

  // From now on no operation waits past this steady-clock time.
  void SetExchangeDeadline(std::chrono::steady_clock::time_point deadline) { m_exchangeDeadline = deadline; }

  // Resolves and connects to the first endpoint that accepts. `service` is a
  // service name ("http") or a port number. A host name is looked up on a
  // helper thread, so that the exchange deadline and the interrupt bound the
  // lookup too (a resolver that never answers leaves only that thread
  // waiting); a literal address is used as it is.
  void connect(const std::string& host, const std::string& service, boost::posix_time::time_duration timeout);
  // Writes the line and one "\n".
  void write_line(const std::string& line, boost::posix_time::time_duration timeout);
  // The next line without its "\n" (a "\r" before it stays). A last line
  // that the peer ended by closing the connection is delivered; after it, end
  // of file is thrown.
  std::string read_line(boost::posix_time::time_duration timeout);

  std::size_t BytesReceived() const { return m_received; }

 private:
  struct Resolution;

  // The endpoints of a host name (looked up on a helper thread) or of a
  // literal address (taken as it is).
  boost::asio::ip::tcp::resolver::results_type Resolve(const std::string& host, const std::string& service);
  // Ends the operation in flight when the deadline armed as `generation`
  // passes; a wake-up of an earlier arming does nothing.
  void check_deadline(std::uint64_t generation, const boost::system::error_code& error);
  void WatchInterrupt();
  // Throws when the exchange is over: interrupted, or past its deadline.
  void ThrowIfEnded() const;
  bool InterruptRaised() const;
  // Arms the deadline for one operation: now plus its timeout, or the
  // exchange deadline when that comes first. The timer waits the distance
  // from now, taken once here.
  void Arm(boost::posix_time::time_duration timeout);
  // Runs handlers one at a time until the operation's handler replaced the
  // would-block code, then turns an operation cut by the exchange deadline
  // or the interrupt into the exception that names it.
  void run_until_done(const boost::system::error_code& result);
  // Closes the socket and abandons a pending resolution.
  void Abort();

  boost::asio::io_context m_io_service;
  boost::asio::ip::tcp::socket m_socket;
  boost::asio::steady_timer m_deadline;
  std::uint64_t m_armed = 0;
  // Readable when the helper thread has resolved the name.
  boost::asio::posix::stream_descriptor m_resolved;
  boost::asio::posix::stream_descriptor m_interrupt;
  // Received and not yet returned as a line: the bytes from m_consumed on.
  std::string m_input_buffer;
  std::size_t m_consumed = 0;
  std::size_t m_received = 0;
  std::size_t m_maxReceived;
  std::chrono::steady_clock::time_point m_exchangeDeadline = std::chrono::steady_clock::time_point::max();
  bool m_interrupted = false;
  // The peer closed its side: later reads answer from the buffer alone.
  bool m_endOfFile = false;
};

}  // namespace Common::Http
