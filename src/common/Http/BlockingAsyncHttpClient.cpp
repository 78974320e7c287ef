#include "common/Http/BlockingAsyncHttpClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "common/Http/Get.h"
#include "common/utils/Clock.h"

namespace Common::Http {

using boost::asio::ip::tcp;
using boost::posix_time::time_duration;

namespace {

std::chrono::steady_clock::time_point Now() {
  return Common::Utils::Clock::SteadyNow();
}

// A descriptor of our own for asio, which closes what it is given.
int Duplicate(int descriptor) {
  const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot watch a descriptor");
  }
  return copy;
}

// What one read asks of the socket: enough to notice the first byte past the
// budget, never more than one chunk.
constexpr std::size_t READ_CHUNK = 4096;

}  // namespace

// The outcome of one name resolution, shared with the thread that makes it:
// the thread may outlive the client when the exchange is abandoned.
struct BlockingAsyncHttpClient::Resolution {
  Resolution() : event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (event < 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot create a resolution event");
    }
  }
  ~Resolution() { ::close(event); }
  Resolution(const Resolution&) = delete;
  Resolution& operator=(const Resolution&) = delete;

  const int event;
  std::mutex mutex;
  boost::system::error_code error;
  tcp::resolver::results_type results;
};

BlockingAsyncHttpClient::BlockingAsyncHttpClient(std::size_t maxReceivedBytes, int interruptDescriptor)
    : m_socket(m_io_service),
      m_deadline(m_io_service),
      m_resolved(m_io_service),
      m_interrupt(m_io_service),
      m_maxReceived(maxReceivedBytes) {
  if (interruptDescriptor >= 0) {
    m_interrupt.assign(Duplicate(interruptDescriptor));
    WatchInterrupt();
  }
}

BlockingAsyncHttpClient::BlockingAsyncHttpClient() : BlockingAsyncHttpClient(HTTP_MAX_RESPONSE_BYTES) {}

BlockingAsyncHttpClient::~BlockingAsyncHttpClient() {
  boost::system::error_code ignored;
  m_socket.close(ignored);
  m_resolved.close(ignored);
  m_interrupt.close(ignored);
  m_deadline.cancel(ignored);
}

void BlockingAsyncHttpClient::Abort() {
  boost::system::error_code ignored;
  m_socket.close(ignored);
  m_resolved.close(ignored);
}

void BlockingAsyncHttpClient::check_deadline(std::uint64_t generation, const boost::system::error_code& error) {
  // A re-armed or cancelled timer wakes the wait of the earlier arming with
  // operation_aborted; one that fired just before it was re-armed may still
  // wake it without an error, hence the generation.
  if (!error && generation == m_armed) {
    Abort();
  }
}

void BlockingAsyncHttpClient::WatchInterrupt() {
  m_interrupt.async_wait(boost::asio::posix::descriptor_base::wait_read,
                         [this](const boost::system::error_code& error) {
                           if (!error) {
                             m_interrupted = true;
                             Abort();
                           }
                         });
}

bool BlockingAsyncHttpClient::InterruptRaised() const {
  if (m_interrupted) {
    return true;
  }
  if (!m_interrupt.is_open()) {
    return false;
  }
  pollfd p{const_cast<boost::asio::posix::stream_descriptor&>(m_interrupt).native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void BlockingAsyncHttpClient::ThrowIfEnded() const {
  if (InterruptRaised()) {
    throw std::runtime_error(HTTP_INTERRUPTED_TEXT);
  }
  if (Now() >= m_exchangeDeadline) {
    throw std::runtime_error(HTTP_EXCHANGE_DEADLINE_TEXT);
  }
}

void BlockingAsyncHttpClient::Arm(time_duration timeout) {
  using std::chrono::steady_clock;
  const steady_clock::time_point now = Now();
  steady_clock::time_point expiry = steady_clock::time_point::max();
  if (!timeout.is_special()) {
    expiry = now + std::chrono::microseconds(timeout.total_microseconds());
  }
  expiry = std::min(expiry, m_exchangeDeadline);
  const std::uint64_t generation = ++m_armed;
  if (expiry == steady_clock::time_point::max()) {
    m_deadline.cancel();
    return;
  }
  m_deadline.expires_after(std::max(expiry - now, steady_clock::duration::zero()));
  m_deadline.async_wait(
      [this, generation](const boost::system::error_code& error) { check_deadline(generation, error); });
}

void BlockingAsyncHttpClient::run_until_done(const boost::system::error_code& result) {
  do {
    if (m_io_service.run_one() == 0) {
      // The context stops whenever it finds itself without work, and from
      // then on run_one returns at once without running anything: this loop
      // would spin for ever, past every deadline, since no timer can fire.
      // Restarted, it waits for the operation again; with nothing at all to
      // run, the operation can never end.
      m_io_service.restart();
      if (m_io_service.run_one() == 0) {
        Abort();
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  } while (result == boost::asio::error::would_block);
  if (InterruptRaised()) {
    m_interrupted = true;
    Abort();
  }
  ThrowIfEnded();
}

tcp::resolver::results_type BlockingAsyncHttpClient::Resolve(const std::string& host, const std::string& service) {
  // A literal address needs no lookup: taken as it is, without waiting and
  // whatever address families the host's other interfaces carry (the
  // address-configured rule would drop 127.0.0.1 on a host whose only other
  // addresses are IPv6 ones).
  boost::system::error_code notLiteral;
  boost::asio::ip::make_address(host, notLiteral);
  if (!notLiteral) {
    tcp::resolver resolver(m_io_service);
    return resolver.resolve(host, service, tcp::resolver::numeric_host);
  }

  auto resolution = std::make_shared<Resolution>();
  m_resolved.assign(Duplicate(resolution->event));
  std::thread([resolution, host, service] {
    boost::asio::io_context context;
    tcp::resolver resolver(context);
    boost::system::error_code error;
    auto results = resolver.resolve(host, service, tcp::resolver::address_configured, error);
    {
      std::lock_guard<std::mutex> lock(resolution->mutex);
      resolution->error = error;
      resolution->results = std::move(results);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(resolution->event, &one, sizeof(one));
  }).detach();

  // Only the exchange deadline and the interrupt bound the resolution.
  Arm(boost::posix_time::pos_infin);
  boost::system::error_code result = boost::asio::error::would_block;
  m_resolved.async_wait(boost::asio::posix::descriptor_base::wait_read,
                        [&result](const boost::system::error_code& error) { result = error; });
  run_until_done(result);
  boost::system::error_code ignored;
  m_resolved.close(ignored);
  if (result) {
    throw boost::system::system_error(result);
  }
  std::lock_guard<std::mutex> lock(resolution->mutex);
  if (resolution->error) {
    throw boost::system::system_error(resolution->error);
  }
  return resolution->results;
}

void BlockingAsyncHttpClient::connect(const std::string& host, const std::string& service, time_duration timeout) {
  ThrowIfEnded();
  const tcp::resolver::results_type endpoints = Resolve(host, service);

  Arm(timeout);
  boost::system::error_code result = boost::asio::error::would_block;
  boost::asio::async_connect(
      m_socket, endpoints, [&result](const boost::system::error_code& error, const tcp::endpoint&) { result = error; });
  run_until_done(result);
  if (result) {
    throw boost::system::system_error(result);
  }
  if (!m_socket.is_open()) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

void BlockingAsyncHttpClient::write_line(const std::string& line, time_duration timeout) {
  ThrowIfEnded();
  const std::string data = line + "\n";
  Arm(timeout);
  boost::system::error_code result = boost::asio::error::would_block;
  boost::asio::async_write(m_socket, boost::asio::buffer(data),
                           [&result](const boost::system::error_code& error, std::size_t) { result = error; });
  run_until_done(result);
  if (result) {
    throw boost::system::system_error(result);
  }
}

std::string BlockingAsyncHttpClient::read_line(time_duration timeout) {
  ThrowIfEnded();
  bool armed = false;
  for (;;) {
    const auto end = m_input_buffer.find('\n', m_consumed);
    if (end != std::string::npos) {
      std::string line = m_input_buffer.substr(m_consumed, end - m_consumed);
      m_consumed = end + 1;
      return line;
    }
    if (m_endOfFile) {
      if (m_consumed < m_input_buffer.size()) {
        std::string line = m_input_buffer.substr(m_consumed);
        m_consumed = m_input_buffer.size();
        return line;
      }
      throw boost::system::system_error(boost::asio::error::eof);
    }
    // One deadline for the whole line, however many reads it takes.
    if (!armed) {
      Arm(timeout);
      armed = true;
    }
    // Lines already returned go once per read, not once per line.
    m_input_buffer.erase(0, m_consumed);
    m_consumed = 0;
    std::array<char, READ_CHUNK> chunk;
    const std::size_t room = m_maxReceived - std::min(m_received, m_maxReceived) + 1;
    boost::system::error_code result = boost::asio::error::would_block;
    std::size_t count = 0;
    m_socket.async_read_some(boost::asio::buffer(chunk.data(), std::min(room, chunk.size())),
                             [&result, &count](const boost::system::error_code& error, std::size_t n) {
                               result = error;
                               count = n;
                             });
    run_until_done(result);
    m_received += count;
    if (m_received > m_maxReceived) {
      throw std::runtime_error("The response is larger than " + std::to_string(m_maxReceived) + " bytes");
    }
    m_input_buffer.append(chunk.data(), count);
    if (result == boost::asio::error::eof) {
      m_endOfFile = true;
    } else if (result) {
      throw boost::system::system_error(result);
    }
  }
}

}  // namespace Common::Http
