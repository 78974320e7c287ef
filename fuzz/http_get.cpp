// Fuzz target: the HTTP GET client reading whatever a peer sends. The input
// is served from a loopback socket as the whole answer, then the connection
// is closed. Every run must return; a success must hold a body of joined
// lines, a failure must leave the caller's text alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "common/Http/Get.h"

namespace {

// One listening socket on 127.0.0.1 for the whole run.
int Listener(std::uint16_t& port) {
  static std::uint16_t boundPort = 0;
  static const int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      __builtin_trap();
    }
    boundPort = ntohs(address.sin_port);
    return s;
  }();
  port = boundPort;
  return fd;
}

// Accepts one connection, reads the request (so that closing does not reset
// the connection), sends the answer and closes.
void ServeOnce(int listener, const std::string& answer) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) {
    return;
  }
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    return;
  }
  std::string request;
  while (request.find("\r\n\r\n\n") == std::string::npos) {
    pollfd r{fd, POLLIN, 0};
    if (::poll(&r, 1, 1000) <= 0) {
      break;
    }
    char buffer[1024];
    const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
    if (count <= 0) {
      break;
    }
    request.append(buffer, static_cast<std::size_t>(count));
  }
  std::size_t sent = 0;
  while (sent < answer.size()) {
    const ssize_t count = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(count);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer = FuzzSupport::Input(data, size);
  std::uint16_t port = 0;
  const int listener = Listener(port);
  std::thread server(ServeOnce, listener, answer);

  Common::Http::HttpTimeouts timeouts;
  timeouts.connect = boost::posix_time::seconds(2);
  timeouts.request = boost::posix_time::seconds(2);
  timeouts.receive = boost::posix_time::seconds(2);
  const std::string untouched = "\n(untouched)\n";
  std::string response = untouched;
  const bool ok = Common::Http::GetFrom("127.0.0.1/fuzz", std::to_string(port), response, {}, false, timeouts);
  server.join();

  if (ok) {
    // A success needs a 200 status line and leaves only trimmed lines.
    const std::string statusLine = answer.substr(0, answer.find('\n'));
    const std::size_t word = statusLine.find_first_not_of(" \t\r\v\f");
    if (word == std::string::npos || statusLine.compare(word, 5, "HTTP/") != 0 ||
        response.find('\n') != std::string::npos) {
      __builtin_trap();
    }
  } else if (response != untouched) {
    __builtin_trap();
  }
  return 0;
}
