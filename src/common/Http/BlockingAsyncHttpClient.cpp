#include "common/Http/BlockingAsyncHttpClient.h"

#include <istream>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "common/Http/Get.h"

namespace Common::Http {

using boost::asio::ip::tcp;
using boost::posix_time::time_duration;

BlockingAsyncHttpClient::BlockingAsyncHttpClient()
    : m_socket(m_io_service), m_deadline(m_io_service), m_input_buffer(HTTP_MAX_RESPONSE_BYTES) {
  m_deadline.expires_at(boost::posix_time::pos_infin);
  check_deadline();
}

BlockingAsyncHttpClient::~BlockingAsyncHttpClient() {
  boost::system::error_code ignored;
  m_socket.close(ignored);
  m_deadline.cancel(ignored);
}

void BlockingAsyncHttpClient::check_deadline() {
  // Every expiry change wakes this actor too (with operation_aborted), so
  // the expiry itself, not the wake-up, decides whether time is up.
  if (m_deadline.expires_at() <= boost::asio::deadline_timer::traits_type::now()) {
    boost::system::error_code ignored;
    m_socket.close(ignored);
    m_deadline.expires_at(boost::posix_time::pos_infin);
  }
  m_deadline.async_wait([this](const boost::system::error_code&) { check_deadline(); });
}

void BlockingAsyncHttpClient::run_until_done(const boost::system::error_code& result) {
  do {
    m_io_service.run_one();
  } while (result == boost::asio::error::would_block);
}

void BlockingAsyncHttpClient::connect(const std::string& host, const std::string& service, time_duration timeout) {
  tcp::resolver resolver(m_io_service);
  const tcp::resolver::results_type endpoints = resolver.resolve(host, service, tcp::resolver::address_configured);

  m_deadline.expires_from_now(timeout);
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
  const std::string data = line + "\n";
  m_deadline.expires_from_now(timeout);
  boost::system::error_code result = boost::asio::error::would_block;
  boost::asio::async_write(m_socket, boost::asio::buffer(data),
                           [&result](const boost::system::error_code& error, std::size_t) { result = error; });
  run_until_done(result);
  if (result) {
    throw boost::system::system_error(result);
  }
}

std::string BlockingAsyncHttpClient::read_line(time_duration timeout) {
  boost::system::error_code result = boost::asio::error::would_block;
  if (m_endOfFile) {
    result = boost::asio::error::eof;
  } else {
    m_deadline.expires_from_now(timeout);
    boost::asio::async_read_until(m_socket, m_input_buffer, '\n',
                                  [&result](const boost::system::error_code& error, std::size_t) { result = error; });
    run_until_done(result);
    m_endOfFile = result == boost::asio::error::eof;
  }

  std::string line;
  std::istream stream(&m_input_buffer);
  std::getline(stream, line);
  if (!line.empty() && result == boost::asio::error::eof) {
    return line;
  }
  if (result) {
    throw boost::system::system_error(result);
  }
  return line;
}

}  // namespace Common::Http
