// The built agent with a cloud metadata service that accepts the connection
// and never answers: the end of the run time still ends the agent at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/AgentHarness.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using E2E::Agent;
using E2E::Configuration;
using nlohmann::json;
using TestSupport::TempDir;

constexpr const char* GUID = "4a1c2b7e-5d3f-4e8a-9b0c-1d2e3f4a5b6c";
// A loopback address of its own, so that port 80 there is ours alone.
constexpr const char* SILENT_ADDRESS = "127.77.0.1";

// Listens and never accepts: the kernel completes the handshake and takes
// the request, and nothing ever answers.
class SilentListener {
 public:
  SilentListener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int yes = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(80);
    ::inet_pton(AF_INET, SILENT_ADDRESS, &address.sin_addr);
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(m_fd, 16) != 0) {
      m_error = std::strerror(errno);
    }
  }
  ~SilentListener() { ::close(m_fd); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  const std::string& Error() const { return m_error; }

 private:
  int m_fd;
  std::string m_error;
};

// The Google metadata host name is looked up through the hosts file; the
// agent runs in a mount namespace of its own in which that file names the
// silent listener. (The link-local address of the other two services has no
// route in the test's network namespace: those exchanges fail at once.)
TEST(MetadataE2E, RunTimeEndsWhileTheMetadataServiceIsSilent) {
  TempDir temp;
  SilentListener silent;
  ASSERT_TRUE(silent.Error().empty()) << silent.Error();
  const auto hosts = temp.Write("hosts", std::string(SILENT_ADDRESS) + " metadata.google.internal\n");
  E2E::Peers peers(temp, {{"hb"}, {"metrics"}}, GUID);
  peers.admin.Assign(E2E::ROOT, GUID, "Properties",
                     Configuration("metrics", "hb", 60,
                                   json::array({{{"GroupName", "System_Properties"}, {"CollectionIntervalMS", 60000}}}))
                         .dump());

  Agent agent(temp, {"-s", "debug", "-r", "4"},
              {"/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
               "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts.string()});
  // The run time has started before the first heartbeat is sent: measured
  // from the moment that line is seen, the time to the end can only be
  // shorter than the agent's.
  ASSERT_TRUE(agent.WaitLogged("Sent Heartbeat", 60s)) << agent.Output();
  const auto inRunTime = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.WaitLogged("Hypervisor present bit: ", 10s)) << agent.Output();
  if (agent.Logged("Hypervisor present bit: 0")) {
    agent.Wait(20s);
    GTEST_SKIP() << "no hypervisor: the agent asks no metadata service on this machine";
  }
  ASSERT_TRUE(agent.WaitLogged("Successful HTTP connection to: metadata.google.internal", 10s)) << agent.Output();

  EXPECT_EQ(agent.Wait(30s), 0) << agent.Output();
  const auto ended = std::chrono::steady_clock::now() - inRunTime;
  EXPECT_LT(ended, 7s) << "a few seconds after the run time of 4 s, not the exchange's 13 s\n" << agent.Output();
  EXPECT_TRUE(agent.Logged("Http client exception: The exchange was abandoned because the agent is stopping."))
      << agent.Output();
}

}  // namespace
