#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/Http/MetadataEndpoints.h"

namespace TestSupport {

// Points the agent's process-wide metadata endpoint table elsewhere while the
// object lives, and puts back what was there before.
class ScopedMetadataEndpoints {
 public:
  explicit ScopedMetadataEndpoints(const Common::Http::MetadataEndpoints& endpoints)
      : m_previous(Common::Http::GetMetadataEndpoints()) {
    Common::Http::SetMetadataEndpoints(endpoints);
  }
  ~ScopedMetadataEndpoints() { Common::Http::SetMetadataEndpoints(m_previous); }
  ScopedMetadataEndpoints(const ScopedMetadataEndpoints&) = delete;
  ScopedMetadataEndpoints& operator=(const ScopedMetadataEndpoints&) = delete;

 private:
  Common::Http::MetadataEndpoints m_previous;
};

// A TCP server on 127.0.0.1 with a port of its own, serving one connection
// at a time on its own thread. For each connection it first reads the
// request (up to the blank line that ends the headers and the bytes that
// follow it at once), records it, then hands the socket to the handler and
// closes it afterwards.
class LoopbackServer {
 public:
  // What a handler may do with the connection.
  class Connection {
   public:
    Connection(int fd, const std::atomic<bool>& stop) : m_fd(fd), m_stop(stop) {}
    // Writes all bytes; false when the peer is gone.
    bool Send(const std::string& bytes);
    // Waits, returning early when the server stops.
    void Pause(std::chrono::milliseconds duration);

   private:
    int m_fd;
    const std::atomic<bool>& m_stop;
  };
  using Handler = std::function<void(Connection&, const std::string& request)>;

  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t Port() const { return m_port; }
  // The requests received so far, oldest first, byte for byte.
  std::vector<std::string> Requests() const;

 private:
  void Serve();

  Handler m_handler;
  int m_listen = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

// A port on 127.0.0.1 that nothing listens on: connections are refused.
std::uint16_t RefusedPort();

// A server that plays a script to every connection: bytes to send, pauses,
// and an early close. The connection is closed after the last step.
class ScriptedServer {
 public:
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause{0};
    bool close = false;
  };
  static Step Send(std::string bytes) { return Step{std::move(bytes), {}, false}; }
  static Step Pause(std::chrono::milliseconds duration) { return Step{{}, duration, false}; }
  static Step Close() { return Step{{}, {}, true}; }

  explicit ScriptedServer(std::vector<Step> script);
  std::uint16_t Port() const { return m_server.Port(); }
  std::vector<std::string> Requests() const { return m_server.Requests(); }

 private:
  std::vector<Step> m_script;
  LoopbackServer m_server;
};

// The three instance metadata services in one: requests are routed by path
// (query included) and answered from a table; a path not in the table gets
// 404. Each request's header lines are checked against what the service of
// its path demands (EC2: none; Azure: "Metadata: true"; Google:
// "Metadata-Flavor: Google" then "Metadata: true"); a request that differs
// is answered 400 and counted.
class FakeMetadataServer {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  explicit FakeMetadataServer(std::map<std::string, Answer> table);
  std::uint16_t Port() const { return m_server.Port(); }
  // Paths asked, in order.
  std::vector<std::string> Paths() const;
  std::size_t HeaderMismatches() const { return m_mismatches.load(); }
  // Points the agent's metadata endpoint table at this server until the
  // server is destroyed.
  void Install();

 private:
  std::map<std::string, Answer> m_table;
  std::optional<ScopedMetadataEndpoints> m_installed;
  std::atomic<std::size_t> m_mismatches{0};
  LoopbackServer m_server;
};

// Every metadata endpoint at 127.0.0.1 and the given port, while the result
// lives.
[[nodiscard]] ScopedMetadataEndpoints PointMetadataAt(std::uint16_t port);

// The paths (query included) the agent asks each metadata service, as the
// services publish them; a FakeMetadataServer's table is keyed by them.
namespace MetadataPaths {
inline const std::string EC2_TYPE = "/latest/meta-data/instance-type";
inline const std::string EC2_ID = "/latest/meta-data/instance-id";
inline const std::string EC2_ZONE = "/latest/meta-data/placement/availability-zone";
inline const std::string AZURE_TYPE = "/metadata/instance/compute/vmSize?api-version=2017-04-02&format=text";
inline const std::string AZURE_ID = "/metadata/instance/compute/vmId?api-version=2017-04-02&format=text";
inline const std::string AZURE_LOCATION = "/metadata/instance/compute/location?api-version=2017-04-02&format=text";
inline const std::string GOOGLE_TYPE = "/computeMetadata/v1/instance/machine-type";
inline const std::string GOOGLE_ID = "/computeMetadata/v1/instance/id";
inline const std::string GOOGLE_ZONE = "/computeMetadata/v1/instance/zone";
}  // namespace MetadataPaths

}  // namespace TestSupport
