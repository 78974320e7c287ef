/*
 * Runs test TCP servers on loopback for HTTP clients. LoopbackServer's thread accepts one
 * connection at a time, reads and records the request, then passes the connection to a handler and
 * closes it afterwards. ScriptedServer's handler plays back fixed steps. FakeMetadataServer's
 * handler compares the request with the exact bytes the agent sends and answers from a path table.
 * Install and PointMetadataAt redirect the agent's metadata endpoints to such a port for as long
 * as their guard lives.
 */
#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/Http/MetadataEndpoints.h"

namespace TestSupport {

namespace {

using namespace std::chrono_literals;

// Reads what the client sends before it waits for an answer: everything up
// to the blank line, then whatever follows within a short quiet time (the
// client's stray line feed), or up to end of file.
std::string ReadRequest(int fd, const std::atomic<bool>& stop) {
  std::string request;
  // The 5 s cap keeps a silent client from holding the only serving thread forever.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool headersEnded = false;
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A quiet poll before the blank line just waits again; after the blank line, 100 ms of quiet
    // ends the read.
    const int ready = ::poll(&p, 1, headersEnded ? 100 : 50);
    if (ready == 0) {
      if (headersEnded) {
        break;
      }
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    char buffer[4096];
    const ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
    if (count <= 0) {
      break;
    }
    request.append(buffer, static_cast<std::size_t>(count));
    // The whole buffer is searched each time, so a blank line split across two recv calls is still
    // found.
    headersEnded = request.find("\r\n\r\n") != std::string::npos;
    // A request ending in "\r\n\r\n\n" already includes the stray line feed, so the read stops
    // without waiting out the quiet time; the size check keeps compare in range.
    if (headersEnded && request.size() >= 5 && request.compare(request.size() - 5, 5, "\r\n\r\n\n") == 0) {
      break;
    }
  }
  return request;
}

}  // namespace

bool LoopbackServer::Connection::Send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // With MSG_NOSIGNAL, a peer that has gone away makes send return an error instead of raising
    // SIGPIPE. Partial writes continue from the offset reached.
    const ssize_t count = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    sent += static_cast<std::size_t>(count);
  }
  return true;
}

void LoopbackServer::Connection::Pause(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!m_stop && std::chrono::steady_clock::now() < end) {
    // Sleeping in slices of at most 10 ms means a stop is noticed quickly; taking the minimum with
    // the remaining time avoids overshooting the end.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(10ms, end - std::chrono::steady_clock::now()));
  }
}

LoopbackServer::LoopbackServer(Handler handler) : m_handler(std::move(handler)) {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0) {
    throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  }
  const int yes = 1;
  ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into address.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_listen, 16) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // errno is saved before close, since close could change it.
    const std::string reason = std::strerror(errno);
    ::close(m_listen);
    throw std::runtime_error("loopback server: " + reason);
  }
  m_port = ntohs(address.sin_port);
  m_thread = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Serve, ReadRequest and Pause all watch m_stop, so join waits for at most one poll period plus
  // whatever the current handler is still doing.
  m_stop = true;
  m_thread.join();
  ::close(m_listen);
}

std::vector<std::string> LoopbackServer::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void LoopbackServer::Serve() {
  while (!m_stop) {
    pollfd p{m_listen, POLLIN, 0};
    // The 20 ms poll timeout brings the loop back to check m_stop; timeouts and errors both just
    // loop again.
    if (::poll(&p, 1, 20) <= 0) {
      continue;
    }
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    // The request is recorded before the handler runs, so Requests lists it even while the handler
    // is still sending or pausing.
    const std::string request = ReadRequest(fd, m_stop);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.push_back(request);
    }
    Connection connection(fd, m_stop);
    m_handler(connection, request);
    ::close(fd);
  }
}

// Binding to port 0 gets a port that is free at the moment of the call; closing the socket leaves
// nothing listening on it.
std::uint16_t RefusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// m_script is declared before m_server, so it is filled before the server thread can call this
// handler. A close step, or a failed send, ends the handler, after which Serve closes the socket.
ScriptedServer::ScriptedServer(std::vector<Step> script)
    : m_script(std::move(script)), m_server([this](LoopbackServer::Connection& connection, const std::string&) {
        for (const auto& step : m_script) {
          if (step.close) {
            return;
          }
          if (!step.bytes.empty() && !connection.Send(step.bytes)) {
            return;
          }
          connection.Pause(step.pause);
        }
      }) {}

namespace {

// Any status not listed gets "Error", so 500 is sent as "HTTP/1.0 500 Error".
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "Error";
  }
}

// The header lines each service demands, between "Accept" and "Connection".
std::string ServiceHeaders(const std::string& path) {
  // rfind with position 0 is a starts-with test; EC2 paths such as "/latest/..." match neither
  // prefix and get no extra headers.
  if (path.rfind("/metadata/", 0) == 0) {
    return "Metadata: true\r\n";
  }
  if (path.rfind("/computeMetadata/", 0) == 0) {
    return "Metadata-Flavor: Google\r\nMetadata: true\r\n";
  }
  return "";
}

// For "GET /a HTTP/1.0\r\n..." the text between the first two spaces, "/a", is returned; a request
// with fewer than two spaces yields "".
std::string PathOf(const std::string& request) {
  const auto start = request.find(' ');
  const auto end = request.find(' ', start + 1);
  if (start == std::string::npos || end == std::string::npos) {
    return "";
  }
  return request.substr(start + 1, end - start - 1);
}

}  // namespace

FakeMetadataServer::FakeMetadataServer(std::map<std::string, Answer> table)
    : m_table(std::move(table)), m_server([this](LoopbackServer::Connection& connection, const std::string& request) {
        const std::string path = PathOf(request);
        // The expected bytes include the trailing stray line feed; any other header order,
        // spelling or extra header makes the request a mismatch. The path comes from the request
        // itself, so an unknown path with correct headers still reaches the 404 default.
        const std::string expected = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n" +
                                     ServiceHeaders(path) + "Connection: close\r\n\r\n\n";
        Answer answer{404, ""};
        if (request != expected) {
          ++m_mismatches;
          answer = Answer{400, ""};
        } else if (const auto found = m_table.find(path); found != m_table.end()) {
          answer = found->second;
        }
        // No Content-Length is sent; the body ends when Serve closes the socket after the handler
        // returns.
        connection.Send("HTTP/1.0 " + std::to_string(answer.status) + " " + ReasonPhrase(answer.status) +
                        "\r\nContent-Type: text/plain\r\n\r\n" + answer.body);
      }) {}

// Mismatched requests are included too, and an unparsable one shows up as "".
std::vector<std::string> FakeMetadataServer::Paths() const {
  std::vector<std::string> paths;
  for (const auto& request : m_server.Requests()) {
    paths.push_back(PathOf(request));
  }
  return paths;
}

namespace {

// All three services share one address and port; only the path tells the server which service is
// being asked.
Common::Http::MetadataEndpoints LoopbackEndpoints(std::uint16_t port) {
  Common::Http::MetadataEndpoints endpoints;
  endpoints.ec2 = {"127.0.0.1", port};
  endpoints.azure = {"127.0.0.1", port};
  endpoints.google = {"127.0.0.1", port};
  return endpoints;
}

}  // namespace

void FakeMetadataServer::Install() {
  // Resetting first means a second Install puts back the original table before the new guard saves
  // it, so destruction still restores the table from before the first call.
  m_installed.reset();
  m_installed.emplace(LoopbackEndpoints(Port()));
}

// The guard cannot be copied; returning it as a prvalue relies on C++17 guaranteed copy elision.
ScopedMetadataEndpoints PointMetadataAt(std::uint16_t port) {
  return ScopedMetadataEndpoints(LoopbackEndpoints(port));
}

}  // namespace TestSupport
