// The ZooKeeper configuration client against a real ZooKeeper server. The
// tests build and change the node tree with the ZooKeeper C client directly,
// as an operator's tooling would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/ZooKeeper/Client.h"
#include "peers/Peers.h"
#include "support/ClockOverride.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Common::Logging::debug;
using Common::Logging::error;
using Common::Logging::info;
using Common::Logging::warning;
using Common::ZooKeeper::Client;
using Common::ZooKeeper::ClientTimings;
using nlohmann::json;
using TestPeers::KafkaNode;
using TestPeers::ZkAdmin;
using TestPeers::ZooKeeperServer;
using TestSupport::WaitFor;

const std::string GUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string ROOT = "/darnu_master_v2";
const std::string KAFKA = ROOT + "/kafka";
const std::string COLLECTOR = ROOT + "/collectors/" + GUID;
const std::string CONFIGS = ROOT + "/configs";
const std::string PRODUCTION = CONFIGS + "/Production";
const std::string SHUTDOWN = "Received service shutdown interrupt: signaling shutdown.";

// Short waits so that retries happen within a test; the agent's own timings
// are the defaults of ClientTimings.
const ClientTimings FAST{2s, 200ms, 1000ms};
// The same with time for a session to come up on a loaded machine, for tests
// in which every attempt must connect: an attempt that timed out would add
// its warnings.
const ClientTimings FAST_CONNECTING{20s, 200ms, 1000ms};

std::string CollectorNode(const std::string& configPath) {
  return json{{"configuration", configPath}}.dump();
}

// `levels` arrays inside each other: far past the depth bound of documents
// from outside, a configuration of this shape overflowed the stack of
// whichever thread first wrote or copied it.
std::string NestedArrays(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

std::string MissingNodesWarning(const std::string& root) {
  return root + ", " + root + "/collectors, and " + root + "/configs" +
         " must exist in zookeeper for collector to run. Will Retry...";
}

// Long enough for a session or a watch through a loaded machine.
constexpr auto WAIT = 15s;

// Everything but READ: the node's existence can be checked, its data not read.
struct UnreadableAcl {
  ACL acl{ZOO_PERM_ALL & ~ZOO_PERM_READ, {const_cast<char*>("world"), const_cast<char*>("anyone")}};
  ACL_vector vector{1, &acl};
};

// UTC on the clock seam running with real time from half past ten, for tests
// that count the warnings given at most once an hour: whenever such a test
// runs, its attempts all fall into one hour.
class MidHourClock {
 public:
  MidHourClock()
      : m_clock(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 1),
                                         boost::posix_time::hours(10) + boost::posix_time::minutes(30))),
        m_start(m_clock.Utc()),
        m_ticker([this] {
          const auto begun = std::chrono::steady_clock::now();
          while (!m_stop) {
            std::this_thread::sleep_for(10ms);
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
            m_clock.Set(m_start + boost::posix_time::microseconds(elapsed.count()));
          }
        }) {}
  ~MidHourClock() {
    m_stop = true;
    m_ticker.join();
  }
  MidHourClock(const MidHourClock&) = delete;
  MidHourClock& operator=(const MidHourClock&) = delete;

 private:
  TestSupport::ClockOverride m_clock;
  const boost::posix_time::ptime m_start;
  std::atomic<bool> m_stop{false};
  std::thread m_ticker;
};

class ZooKeeperClientTest : public ::testing::Test {
 protected:
  // A collector tree with brokers, this host's node and its configuration.
  void StandardTree() {
    Admin().Tree(ROOT, "b1:9092");
    Admin().Create(PRODUCTION, R"({"MetricTopic":"metrics"})");
    Admin().Create(COLLECTOR, CollectorNode(PRODUCTION));
  }

  ZkAdmin& Admin() { return *m_admin; }

  // Opens and takes the changes of the initial reads, as the runtime does.
  static void OpenAndTakeChanges(Client& client) {
    client.Open();
    ASSERT_TRUE(client.Connected());
    client.ResetConfigChanges();
    client.ResetKafkaConfigChanges();
  }

  // Runs Open on a thread of its own, as the driver's reconnection task does.
  std::future<void> OpenAsync(Client& client) {
    return std::async(std::launch::async, [&client] { client.Open(); });
  }

  // Waits until the client has handled one more watch event on `path`: the
  // event's line is logged under the callback mutex, and an accessor takes
  // the same mutex, so the handler has finished when it returns.
  void AwaitEvent(Client& client, const std::string& path, size_t before) {
    const std::string line = "Zookeeper update detected on " + path + ".";
    ASSERT_TRUE(WaitFor([&] { return m_log.Count(debug, line) > before; }, WAIT)) << "no event on " << path;
    (void)client.GetConfig();
  }
  size_t Events(const std::string& path) const {
    return m_log.Count(debug, "Zookeeper update detected on " + path + ".");
  }

  // A watched node that was missing is created again and then rewritten:
  // each write is read, raises its flag and leaves the node watched; after
  // them the node has had `events` events in all, and nothing was an error.
  void FollowedOnceCreatedAgain(Client& client, const std::string& node, const std::string& created,
                                const std::string& rewritten, const std::function<std::string()>& state,
                                const std::string& afterCreation, const std::string& afterRewrite, size_t events) {
    const bool kafka = node == KAFKA;
    const auto changed = [&] { return kafka ? client.KafkaConfigChanges() : client.ConfigChanges(); };
    size_t before = Events(node);
    Admin().Create(node, created);
    AwaitEvent(client, node, before);
    EXPECT_TRUE(changed());
    EXPECT_EQ(state(), afterCreation);
    client.ResetConfigChanges();
    client.ResetKafkaConfigChanges();

    before = Events(node);
    Admin().Set(node, rewritten);
    AwaitEvent(client, node, before);
    EXPECT_TRUE(changed()) << "watched again";
    EXPECT_EQ(state(), afterRewrite);

    // Events of one session arrive in order: once a write of the same text
    // to another node is seen, every event of this node has been handled.
    const std::string other = kafka ? COLLECTOR : KAFKA;
    before = Events(other);
    Admin().Set(other, kafka ? CollectorNode(PRODUCTION) : KafkaNode("b1:9092"));
    AwaitEvent(client, other, before);
    EXPECT_EQ(Events(node), events) << "one event per write";
    EXPECT_TRUE(m_log.Texts(error).empty()) << m_log.Texts(error).front();
    client.ResetConfigChanges();
    client.ResetKafkaConfigChanges();
  }

  TestSupport::LogCapture m_log{debug};
  ZooKeeperServer m_server;
  // The ZooKeeper C client formats its connection errors in a static buffer,
  // so two handles that both lose their server race inside the library; a
  // test that stops the server drops this one first. (The agent itself keeps
  // one handle at a time.)
  std::unique_ptr<ZkAdmin> m_admin = std::make_unique<ZkAdmin>(m_server.ConnectString());
  std::atomic<bool> m_interrupt{false};
};

TEST_F(ZooKeeperClientTest, OpenReadsBrokerListAndAssignedConfigurationAtOnce) {
  StandardTree();
  Client client(m_server.ConnectString(), GUID, &m_interrupt);
  EXPECT_EQ(client.GetConfigName(), "unassigned");
  EXPECT_TRUE(client.GetConfig().is_null());
  EXPECT_FALSE(client.Connected());

  client.Open();
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(client.GetKafkaConnectionString(), "b1:9092");
  EXPECT_EQ(client.GetConfig(), json({{"MetricTopic", "metrics"}}));
  EXPECT_EQ(client.GetConfigName(), "Production");
  EXPECT_TRUE(client.ConfigChanges());
  EXPECT_TRUE(client.KafkaConfigChanges());
  EXPECT_TRUE(m_log.Contains(info, "Found kafka connection string: b1:9092"));
  EXPECT_TRUE(m_log.Contains(info, "Using configuration: " + PRODUCTION));
  EXPECT_TRUE(m_log.Texts(warning).empty()) << m_log.Texts(warning).front();

  // Reading the flags does not reset them; the runtime does.
  EXPECT_TRUE(client.ConfigChanges());
  client.ResetConfigChanges();
  client.ResetKafkaConfigChanges();

  // Closed and opened again: a new session that finds nothing new.
  client.Close();
  EXPECT_FALSE(client.Connected());
  client.Open();
  EXPECT_TRUE(client.Connected());
  EXPECT_FALSE(client.ConfigChanges());
  EXPECT_FALSE(client.KafkaConfigChanges());
  EXPECT_EQ(client.GetConfigName(), "Production");
}

TEST_F(ZooKeeperClientTest, ConnectionStringEntriesAreValidatedBeforeTheLibrarySeesThem) {
  Admin().Tree("/other_root", "b1:9092");
  const std::string good = m_server.ConnectString();
  struct Row {
    std::string connection;
    std::string warned;
    const char* reason;
  };
  const Row rows[] = {
      // The library refuses a whole connection string for one entry without a port.
      {"nocolon," + good, "Invalid zookeeper host nocolon", "malformed entry skipped"},
      // Two ports for one host: the first one given is used.
      {good + ",127.0.0.1:1", "", "later duplicate ignored"},
      {",," + good + ",", "", "empty pieces dropped"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    m_log.Clear();
    Client client(row.connection, GUID, "/other_root", &m_interrupt, FAST_CONNECTING);
    auto open = OpenAsync(client);
    ASSERT_EQ(open.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(client.GetKafkaConnectionString(), "b1:9092");
    EXPECT_TRUE(m_log.Contains(
        debug, "The collector node /other_root/collectors/" + GUID + " did not exist, a watch is now set."));
    EXPECT_EQ(m_log.Texts(warning),
              row.warned.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.warned});
  }
}

TEST_F(ZooKeeperClientTest, InvalidEntryIsWarnedAboutOnEveryAttemptAndFirstPortWins) {
  MidHourClock clock;
  // 127.0.0.1 is given port 1 first, so the server's port is never tried.
  Client client("127.0.0.1:1,bad-entry,127.0.0.1:" + std::to_string(m_server.Port()), GUID, &m_interrupt, FAST);
  auto open = OpenAsync(client);
  ASSERT_TRUE(WaitFor([&] { return m_log.Count(warning, "Invalid zookeeper host bad-entry") >= 2; }, 30s));
  EXPECT_FALSE(client.Connected());
  m_interrupt = true;
  ASSERT_EQ(open.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(m_log.Count(warning, "Unable to connect to Zookeeper at (127.0.0.1:1,bad-entry,127.0.0.1:" +
                                     std::to_string(m_server.Port()) + ") will retry..."),
            1u);
}

TEST_F(ZooKeeperClientTest, NullHandleFromTheLibraryIsAFailedAttempt) {
  MidHourClock clock;
  // The resolver accepts port 0; zookeeper_init refuses it and returns no handle.
  Client client("127.0.0.1:0,bad-entry", GUID, &m_interrupt, FAST);
  auto open = OpenAsync(client);
  ASSERT_TRUE(WaitFor([&] { return m_log.Count(warning, "Invalid zookeeper host bad-entry") >= 2; }, 30s));
  m_interrupt = true;
  ASSERT_EQ(open.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(m_log.Count(warning, "Unable to connect to Zookeeper at (127.0.0.1:0,bad-entry) will retry..."), 1u);
  EXPECT_TRUE(m_log.Contains(info, SHUTDOWN + "\n"));
}

// A port that refuses connections: bound, never listening, so that nothing
// else can take it while the test runs.
class ClosedPort {
 public:
  ClosedPort() {
    m_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    m_port = ntohs(address.sin_port);
  }
  ~ClosedPort() { close(m_fd); }
  std::string Connect() const { return "127.0.0.1:" + std::to_string(m_port); }

 private:
  int m_fd = -1;
  int m_port = 0;
};

TEST_F(ZooKeeperClientTest, UnreachablePortIsWarnedAboutOncePerHour) {
  MidHourClock clock;
  ClosedPort port;
  const std::string connection = port.Connect() + ",marker";
  const std::string warningText = "Unable to connect to Zookeeper at (" + connection + ") will retry...";
  Client client(connection, GUID, &m_interrupt, FAST);
  auto open = OpenAsync(client);
  // "marker" is warned about on every attempt, so it counts the attempts.
  ASSERT_TRUE(WaitFor([&] { return m_log.Count(warning, "Invalid zookeeper host marker") >= 2; }, 30s));
  m_interrupt = true;
  ASSERT_EQ(open.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(m_log.Count(warning, warningText), 1u);

  // Every call of Open reports its first failure again.
  m_interrupt = false;
  auto again = OpenAsync(client);
  ASSERT_TRUE(WaitFor([&] { return m_log.Count(warning, "Invalid zookeeper host marker") >= 4; }, 30s));
  m_interrupt = true;
  ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(m_log.Count(warning, warningText), 2u);
}

TEST_F(ZooKeeperClientTest, UnreachableWarningRepeatsWhenTheUtcHourChanges) {
  ClosedPort port;
  const std::string connection = port.Connect() + ",marker";
  // UTC runs twenty times faster than real time, from ten seconds before
  // 11:00, so that attempts fall into both hours.
  namespace pt = boost::posix_time;
  TestSupport::ClockOverride clock(pt::ptime(boost::gregorian::date(2024, 3, 1), pt::time_duration(10, 59, 50)));
  const std::string unable = "Unable to connect to Zookeeper at (" + connection + ") will retry...";
  std::atomic<bool> stop{false};
  std::thread ticker;
  {
    Client client(connection, GUID, &m_interrupt, FAST);
    auto open = OpenAsync(client);
    // The clock starts once the first attempt has begun, so that attempt
    // belongs to the hour before 11:00 however late its thread runs.
    const bool first = WaitFor([&] { return m_log.Count(warning, "Invalid zookeeper host marker") >= 1; }, WAIT);
    ticker = std::thread([&] {
      while (!stop) {
        std::this_thread::sleep_for(50ms);
        clock.Advance(pt::seconds(1));
      }
    });
    // Attempts on both sides of 11:00, and the warnings of both hours.
    const bool past = WaitFor(
        [&] {
          return clock.Utc() > pt::ptime(boost::gregorian::date(2024, 3, 1), pt::time_duration(11, 0, 10)) &&
                 m_log.Count(warning, "Invalid zookeeper host marker") >= 6 && m_log.Count(warning, unable) >= 2;
        },
        WAIT);
    m_interrupt = true;
    EXPECT_EQ(open.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(first);
    EXPECT_TRUE(past);
  }
  stop = true;
  ticker.join();
  EXPECT_EQ(m_log.Count(warning, unable), 2u);
}

TEST_F(ZooKeeperClientTest, MissingConfigsNodeIsWaitedForWhileNotConnected) {
  MidHourClock clock;
  StandardTree();
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  client.Open();
  ASSERT_TRUE(client.Connected());

  // A second Open drops the connected session at once and waits for the
  // configs node to come back.
  Admin().Delete(PRODUCTION);
  Admin().Delete(CONFIGS);
  auto open = OpenAsync(client);
  ASSERT_TRUE(WaitFor([&] { return m_log.Contains(warning, MissingNodesWarning(ROOT)); }, WAIT));
  EXPECT_FALSE(client.Connected());
  Admin().Create(CONFIGS, "");
  Admin().Create(PRODUCTION, R"({"MetricTopic":"metrics"})");
  ASSERT_EQ(open.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(m_log.Count(warning, MissingNodesWarning(ROOT)), 1u);
  // Open may have looked between the two creations: it then found the
  // assigned node missing and reads it when its creation's event comes.
  EXPECT_TRUE(WaitFor(
      [&] {
        return client.GetConfig() == json({{"MetricTopic", "metrics"}});
      },
      WAIT))
      << client.GetConfig().dump();
}

TEST_F(ZooKeeperClientTest, InterruptEndsTheMissingNodePauseAtOnce) {
  Admin().Tree(ROOT, "b1:9092", false);
  Client client(m_server.ConnectString(), GUID, &m_interrupt);  // the real 30 s pause
  auto open = OpenAsync(client);
  ASSERT_TRUE(WaitFor([&] { return m_log.Contains(warning, MissingNodesWarning(ROOT)); }, WAIT));
  std::this_thread::sleep_for(300ms);
  const auto interrupted = std::chrono::steady_clock::now();
  m_interrupt = true;
  ASSERT_EQ(open.wait_for(20s), std::future_status::ready);
  // The pause looks at the flag every 100 ms and had more than 29 s left;
  // a busy machine may take a while to run the woken thread.
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 10s);
  EXPECT_TRUE(m_log.Contains(info, SHUTDOWN));
  EXPECT_FALSE(client.Connected());
}

TEST_F(ZooKeeperClientTest, LostServerIsNoticedAndAQuietReconnectRaisesNoFlag) {
  MidHourClock clock;
  StandardTree();
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  client.Open();
  ASSERT_TRUE(client.Connected());
  client.ResetConfigChanges();
  client.ResetKafkaConfigChanges();

  m_admin.reset();
  m_server.Stop();
  ASSERT_TRUE(WaitFor([&] { return !client.Connected(); }, WAIT));
  auto open = OpenAsync(client);
  ASSERT_TRUE(WaitFor(
      [&] {
        return m_log.Count(warning,
                           "Unable to connect to Zookeeper at (" + m_server.ConnectString() + ") will retry...") == 1;
      },
      WAIT));
  m_server.Start();
  ASSERT_EQ(open.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(client.Connected());
  EXPECT_FALSE(client.ConfigChanges());
  EXPECT_FALSE(client.KafkaConfigChanges());
  EXPECT_EQ(client.GetKafkaConnectionString(), "b1:9092");
  EXPECT_EQ(client.GetConfig(), json({{"MetricTopic", "metrics"}}));
  EXPECT_EQ(m_log.Count(info, "Found kafka connection string: b1:9092"), 1u);
}

// Whether a thread of this process sleeps in a futex call, as one waiting for
// a mutex that another thread holds does.
bool WaitsOnALock(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return file >> number && number == SYS_futex;
}

TEST_F(ZooKeeperClientTest, ConcurrentOpenCallsShareOneSession) {
  MidHourClock clock;
  Admin().Tree(ROOT, "b1:9092", false);
  Admin().Create(COLLECTOR, CollectorNode(PRODUCTION));
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  // The first Open is held up by the missing configs node, so the second
  // call arrives while it runs.
  auto first = OpenAsync(client);
  ASSERT_TRUE(WaitFor([&] { return m_log.Contains(warning, MissingNodesWarning(ROOT)); }, WAIT));
  std::atomic<pid_t> secondThread{0};
  auto second = std::async(std::launch::async, [&] {
    secondThread = static_cast<pid_t>(::syscall(SYS_gettid));
    client.Open();
  });
  // The nodes come only once the second call waits for the first one's lock.
  EXPECT_TRUE(WaitFor([&] { return secondThread != 0 && WaitsOnALock(secondThread); }, WAIT))
      << "the second call did not come to wait for the first";
  Admin().Create(CONFIGS, "");
  Admin().Create(PRODUCTION, R"({"MetricTopic":"metrics"})");
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(client.Connected());
  // The caller that waited found the session connected and read nothing again.
  EXPECT_EQ(m_log.Count(debug, "The collector node " + COLLECTOR + " exists."), 1u);
  EXPECT_EQ(m_log.Count(warning, MissingNodesWarning(ROOT)), 1u);
}

TEST_F(ZooKeeperClientTest, ConfigurationNodeWrites) {
  StandardTree();
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  OpenAndTakeChanges(client);
  struct Step {
    std::string text;
    bool changed;
    json config;
    const char* reason;
  };
  const std::string deep = R"({"MetricTopic":"metrics","Notes":)" + NestedArrays(100000) + "}";
  const std::string atBound = R"({"MetricTopic":"metrics","Notes":)" + NestedArrays(511) + "}";
  const Step steps[] = {
      {R"({"MetricTopic":"metrics"})", false, {{"MetricTopic", "metrics"}}, "same text again"},
      {R"({"MetricTopic": "metrics"})", true, {{"MetricTopic", "metrics"}}, "any textual difference counts"},
      {R"({"MetricTopic":"other"})", true, {{"MetricTopic", "other"}}, "new document"},
      {atBound, true, json::parse(atBound), "a member nested up to the depth bound"},
      {deep, true, json::object(), "a member nested far past the depth bound does not parse"},
      {"{broken", true, json::object(), "unparsable text becomes an empty object"},
      {"{broken", false, json::object(), "the unparsable text is the stored text"},
      {"", true, json::object(), "no data at all"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.reason);
    client.ResetConfigChanges();
    const size_t before = Events(PRODUCTION);
    Admin().Set(PRODUCTION, step.text);
    AwaitEvent(client, PRODUCTION, before);
    EXPECT_EQ(client.ConfigChanges(), step.changed);
    EXPECT_EQ(client.GetConfig(), step.config);
  }
  EXPECT_EQ(m_log.Count(error, "Error parsing JSON. JSON: {broken"), 1u);
  EXPECT_EQ(m_log.Count(error, "Error parsing JSON. JSON: " + deep.substr(0, 1024) + "... (" +
                                   std::to_string(deep.size()) + " bytes)"),
            1u)
      << "the node's text is quoted cut";
  EXPECT_EQ(m_log.Count(debug, "HandleConfigNodeChange: Configuration did not change"), 2u);
  EXPECT_FALSE(client.KafkaConfigChanges());
}

TEST_F(ZooKeeperClientTest, LargeConfigurationNodeIsReadWhole) {
  Admin().Tree(ROOT, "b1:9092");
  auto document = [](char fill, size_t size) {
    std::string text = R"({"Padding":")";
    text += std::string(size - text.size() - 2, fill) + "\"}";
    return text;
  };
  const std::string large = document('a', 9000);
  ASSERT_EQ(large.size(), 9000u);
  Admin().Create(PRODUCTION, large);
  Admin().Create(COLLECTOR, CollectorNode(PRODUCTION));

  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  client.Open();
  EXPECT_EQ(client.GetConfig(), json::parse(large));

  // A change event reads the whole node too.
  const std::string larger = document('b', 100000);
  client.ResetConfigChanges();
  const size_t before = Events(PRODUCTION);
  Admin().Set(PRODUCTION, larger);
  AwaitEvent(client, PRODUCTION, before);
  EXPECT_TRUE(client.ConfigChanges());
  EXPECT_EQ(client.GetConfig(), json::parse(larger));
  EXPECT_TRUE(m_log.Texts(error).empty());
}

TEST_F(ZooKeeperClientTest, ReassignmentToIdenticalTextChangesOnlyTheName) {
  StandardTree();
  const std::string staging = CONFIGS + "/Staging";
  Admin().Create(staging, R"({"MetricTopic":"metrics"})");
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  client.Open();
  client.ResetConfigChanges();

  size_t before = Events(COLLECTOR);
  Admin().Set(COLLECTOR, CollectorNode(staging));
  AwaitEvent(client, COLLECTOR, before);
  EXPECT_EQ(client.GetConfigName(), "Staging");
  EXPECT_FALSE(client.ConfigChanges());
  EXPECT_TRUE(
      m_log.Contains(debug, "HandleCollectorNodeChange config assignment change:" + PRODUCTION + " -> " + staging));
  EXPECT_TRUE(m_log.Contains(info, "Using configuration: " + staging));
  EXPECT_TRUE(m_log.Contains(debug, "HandleCollectorNodeChange: Configuration did not change"));

  // The earlier node keeps a stale watch; its events change nothing.
  before = Events(PRODUCTION);
  Admin().Set(PRODUCTION, R"({"MetricTopic":"old"})");
  AwaitEvent(client, PRODUCTION, before);
  EXPECT_FALSE(client.ConfigChanges());
  EXPECT_EQ(client.GetConfig(), json({{"MetricTopic", "metrics"}}));

  // The new node is watched.
  before = Events(staging);
  Admin().Set(staging, R"({"MetricTopic":"new"})");
  AwaitEvent(client, staging, before);
  EXPECT_TRUE(client.ConfigChanges());
  EXPECT_EQ(client.GetConfig(), json({{"MetricTopic", "new"}}));
}

TEST_F(ZooKeeperClientTest, CollectorNodeWrites) {
  StandardTree();
  const std::string unassigned = CONFIGS + "/unassigned";
  const std::string missing = CONFIGS + "/Missing";
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  OpenAndTakeChanges(client);
  struct Step {
    std::string text;
    json config;
    std::string name;
    Common::Logging::SeverityLevels severity;
    std::string line;
    const char* reason;
  };
  const Step steps[] = {
      {CollectorNode(unassigned), json::object(), "unassigned", info, "Collector configuration is not assigned.",
       "unassigned path empties the configuration"},
      {CollectorNode(unassigned), json::object(), "unassigned", info, "Collector configuration is not assigned.",
       "every read while unassigned raises the flag again"},
      {CollectorNode(PRODUCTION),
       {{"MetricTopic", "metrics"}},
       "Production",
       info,
       "Using configuration: " + PRODUCTION,
       "assigned again: the emptied text differs"},
      {CollectorNode(missing), json::object(), "Missing", error,
       "The configuration znode " + missing + " does not exist.", "assigned node missing"},
      {CollectorNode(PRODUCTION),
       {{"MetricTopic", "metrics"}},
       "Production",
       info,
       "Using configuration: " + PRODUCTION,
       "back to a readable node"},
      {R"({"other":1})", json::object(), "Production", error,
       "The collector node " + COLLECTOR + R"( has invalid or missing json data. Json: {"other":1})",
       "no configuration member; the path is kept"},
      {R"({"configuration":7})", json::object(), "Production", error,
       "The collector node " + COLLECTOR + R"( has invalid or missing json data. Json: {"configuration":7})",
       "configuration that is not a string"},
      {"not json", json::object(), "Production", error,
       "The collector node " + COLLECTOR + " has invalid or missing json data. Json: {}", "unparsable node"},
      {R"({"configuration":)" + NestedArrays(100000) + "}", json::object(), "Production", error,
       "The collector node " + COLLECTOR + " has invalid or missing json data. Json: {}",
       "nested far past the depth bound: unparsable"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.reason);
    client.ResetConfigChanges();
    const size_t lines = m_log.Count(step.severity, step.line);
    const size_t before = Events(COLLECTOR);
    Admin().Set(COLLECTOR, step.text);
    AwaitEvent(client, COLLECTOR, before);
    EXPECT_TRUE(client.ConfigChanges());
    EXPECT_EQ(client.GetConfig(), step.config);
    EXPECT_EQ(client.GetConfigName(), step.name);
    EXPECT_EQ(m_log.Count(step.severity, step.line), lines + 1);
  }
  EXPECT_TRUE(m_log.Contains(error, "Error parsing JSON. JSON: not json"));
  EXPECT_FALSE(client.KafkaConfigChanges());
}

TEST_F(ZooKeeperClientTest, KafkaNodeWrites) {
  StandardTree();
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  OpenAndTakeChanges(client);
  const auto entry = [](const std::string& name, const std::string& value) {
    return json{{"name", name}, {"value", value}};
  };
  struct Step {
    std::string text;
    bool changed;
    std::string brokers;
    const char* reason;
  };
  const Step steps[] = {
      {KafkaNode("b1:9092"), false, "b1:9092", "same broker list"},
      {json{{"properties", json::array({entry("other", "x")})}}.dump(), false, "b1:9092", "no kafkaConnection entry"},
      {json{{"properties", json::array({entry("kafkaConnection", "b1:9092"), entry("kafkaConnection", "b2:9092")})}}
           .dump(),
       true, "b2:9092", "first entry unchanged, second differs"},
      {KafkaNode("b3:9092,b4:9092"), true, "b3:9092,b4:9092", "changed broker list"},
      {"not json", true, "", "unparsable node"},
      {KafkaNode("b3:9092"), true, "b3:9092", "readable again"},
      {R"({"properties":)" + NestedArrays(100000) + "}", true, "", "nested far past the depth bound: unparsable"},
      {KafkaNode("b3:9092"), true, "b3:9092", "readable again"},
      {R"({"properties":[{"name":"kafkaConnection"}]})", true, "", "entry without value"},
      {KafkaNode("b3:9092"), true, "b3:9092", "readable again"},
      {R"({"brokers":"b9:9092"})", true, "", "no properties"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.reason);
    client.ResetKafkaConfigChanges();
    const size_t before = Events(KAFKA);
    Admin().Set(KAFKA, step.text);
    AwaitEvent(client, KAFKA, before);
    EXPECT_EQ(client.KafkaConfigChanges(), step.changed);
    EXPECT_EQ(client.GetKafkaConnectionString(), step.brokers);
  }
  EXPECT_TRUE(m_log.Contains(info, "Found kafka connection string: b2:9092"));
  EXPECT_TRUE(m_log.Contains(error, "The kafka node " + KAFKA + " has invalid or missing json data. Json: {}"));
  EXPECT_TRUE(m_log.Contains(
      error, "The kafka node " + KAFKA + R"( has invalid or missing json data. Json: {"brokers":"b9:9092"})"));
  EXPECT_FALSE(client.ConfigChanges());
}

TEST_F(ZooKeeperClientTest, UnreadableNodesAtOpen) {
  // One tree per row under its own root; each has one node whose existence
  // can be checked but whose data cannot be read.
  UnreadableAcl unreadable;
  struct Row {
    std::string root;
    std::string node;  // relative to the root
    std::string line;
    const char* reason;
  };
  const Row rows[] = {
      {"/r1", "/kafka", "Unable to read the kafka node at /r1/kafka", "Kafka node"},
      {"/r2", "/collectors/" + GUID, "Unable to read the collector node at /r2/collectors/" + GUID, "collector node"},
      {"/r3", "/configs/Production", "Error getting data for znode /r3/configs/Production. Error: -102",
       "assigned configuration node"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    auto acl = [&](const std::string& node) { return node == row.node ? &unreadable.vector : &ZOO_OPEN_ACL_UNSAFE; };
    Admin().Create(row.root, "");
    Admin().Create(row.root + "/kafka", KafkaNode("b1:9092"), acl("/kafka"));
    Admin().Create(row.root + "/collectors", "");
    Admin().Create(row.root + "/configs", "");
    Admin().Create(row.root + "/configs/Production", R"({"MetricTopic":"metrics"})", acl("/configs/Production"));
    Admin().Create(row.root + "/collectors/" + GUID, CollectorNode(row.root + "/configs/Production"),
                   acl("/collectors/" + GUID));

    Client client(m_server.ConnectString(), GUID, row.root, &m_interrupt, FAST);
    client.Open();
    EXPECT_TRUE(client.Connected());
    EXPECT_TRUE(m_log.Contains(error, row.line));
    const bool kafkaReadable = row.node != "/kafka";
    EXPECT_TRUE(client.KafkaConfigChanges());
    EXPECT_EQ(client.GetKafkaConnectionString(), kafkaReadable ? "b1:9092" : "");
    EXPECT_TRUE(client.ConfigChanges());
    EXPECT_EQ(client.GetConfig(), kafkaReadable ? json() : json({{"MetricTopic", "metrics"}}));
  }
}

TEST_F(ZooKeeperClientTest, CollectorNodeCreatedLaterIsPickedUp) {
  Admin().Tree(ROOT, "b1:9092");
  Admin().Create(PRODUCTION, R"({"MetricTopic":"metrics"})");
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  client.Open();
  EXPECT_TRUE(m_log.Contains(debug, "The collector node " + COLLECTOR + " did not exist, a watch is now set."));
  EXPECT_FALSE(client.ConfigChanges());
  EXPECT_TRUE(client.GetConfig().is_null());
  EXPECT_EQ(client.GetConfigName(), "unassigned");

  const size_t before = Events(COLLECTOR);
  Admin().Create(COLLECTOR, CollectorNode(PRODUCTION));
  AwaitEvent(client, COLLECTOR, before);
  EXPECT_TRUE(client.ConfigChanges());
  EXPECT_EQ(client.GetConfigName(), "Production");
  EXPECT_EQ(client.GetConfig(), json({{"MetricTopic", "metrics"}}));
}

TEST_F(ZooKeeperClientTest, DeletingTheAssignedNodeChangesNothing) {
  StandardTree();
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  client.Open();
  client.ResetConfigChanges();
  client.ResetKafkaConfigChanges();
  Admin().Delete(PRODUCTION);
  // Events of one session arrive in order: once the Kafka node's event is
  // handled, the deletion has been seen (and ignored).
  const size_t before = Events(KAFKA);
  Admin().Set(KAFKA, KafkaNode("b1:9092"));
  AwaitEvent(client, KAFKA, before);
  EXPECT_FALSE(client.ConfigChanges());
  EXPECT_EQ(client.GetConfig(), json({{"MetricTopic", "metrics"}}));
  EXPECT_EQ(Events(PRODUCTION), 0u);
}

// Replacing a node by deleting it and creating it again is an ordinary edit:
// while the node is missing the client keeps what it has, and the new node is
// read and watched like the old one.
TEST_F(ZooKeeperClientTest, DeletedNodesAreReadAgainWhenCreatedAndStayWatched) {
  StandardTree();
  const std::string staging = CONFIGS + "/Staging";
  Admin().Create(staging, R"({"MetricTopic":"staging"})");
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  OpenAndTakeChanges(client);
  struct Row {
    std::string node;
    std::string created;    // the text of the node created again
    std::string rewritten;  // a later write to it
    std::function<std::string()> state;
    std::string whileMissing;
    std::string afterCreation;
    std::string afterRewrite;
    const char* reason;
  };
  const auto config = [&client] { return client.GetConfigName() + " " + client.GetConfig().dump(); };
  const auto brokers = [&client] { return client.GetKafkaConnectionString(); };
  const Row rows[] = {
      {PRODUCTION, R"({"MetricTopic":"second"})", R"({"MetricTopic":"third"})", config,
       R"(Production {"MetricTopic":"metrics"})", R"(Production {"MetricTopic":"second"})",
       R"(Production {"MetricTopic":"third"})", "assigned configuration node"},
      {COLLECTOR, CollectorNode(staging), CollectorNode(PRODUCTION), config, R"(Production {"MetricTopic":"third"})",
       R"(Staging {"MetricTopic":"staging"})", R"(Production {"MetricTopic":"third"})", "collector node"},
      {KAFKA, KafkaNode("b2:9092"), KafkaNode("b3:9092"), brokers, "b1:9092", "b2:9092", "b3:9092", "Kafka node"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const std::string deleted = "The znode " + row.node + " was deleted, a watch for its creation is now set.";
    Admin().Delete(row.node);
    ASSERT_TRUE(WaitFor([&] { return m_log.Contains(debug, deleted); }, WAIT));
    EXPECT_FALSE(client.ConfigChanges());
    EXPECT_FALSE(client.KafkaConfigChanges());
    EXPECT_EQ(row.state(), row.whileMissing) << "kept while the node is missing";

    // The creation watch adds no event of its own.
    FollowedOnceCreatedAgain(client, row.node, row.created, row.rewritten, row.state, row.afterCreation,
                             row.afterRewrite, 2u);
    m_log.Clear();
  }
}

// A tool that writes a node and then deletes it (to create it again) may be
// faster than the agent: the event of the write arrives, and its read finds
// the node gone. That is the node's deletion, not a failed read: the client
// keeps what it has and follows the node when it is created again. The
// write and the deletion are one transaction here, so the read cannot come
// between them whatever the scheduling.
TEST_F(ZooKeeperClientTest, NodeGoneWhenAnEventReadsItIsHandledAsDeleted) {
  StandardTree();
  const std::string staging = CONFIGS + "/Staging";
  Admin().Create(staging, R"({"MetricTopic":"staging"})");
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  OpenAndTakeChanges(client);
  struct Row {
    std::string node;
    std::string gone;       // written and deleted at once; never read
    std::string created;    // the text of the node created again
    std::string rewritten;  // a later write to it
    std::function<std::string()> state;
    std::string whileMissing;
    std::string afterCreation;
    std::string afterRewrite;
    const char* reason;
  };
  const auto config = [&client] { return client.GetConfigName() + " " + client.GetConfig().dump(); };
  const auto brokers = [&client] { return client.GetKafkaConnectionString(); };
  const Row rows[] = {
      {PRODUCTION, R"({"MetricTopic":"gone"})", R"({"MetricTopic":"second"})", R"({"MetricTopic":"third"})", config,
       R"(Production {"MetricTopic":"metrics"})", R"(Production {"MetricTopic":"second"})",
       R"(Production {"MetricTopic":"third"})", "assigned configuration node"},
      {COLLECTOR, CollectorNode(staging), CollectorNode(staging), CollectorNode(PRODUCTION), config,
       R"(Production {"MetricTopic":"third"})", R"(Staging {"MetricTopic":"staging"})",
       R"(Production {"MetricTopic":"third"})", "collector node"},
      {KAFKA, KafkaNode("b9:9092"), KafkaNode("b2:9092"), KafkaNode("b3:9092"), brokers, "b1:9092", "b2:9092",
       "b3:9092", "Kafka node"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reason);
    const std::string update = "Zookeeper update detected on " + row.node + ".";
    const std::string deleted = "The znode " + row.node + " was deleted, a watch for its creation is now set.";
    // The event's own read found the node gone: its deletion line follows the
    // event's line at once. A read that found the written text would have
    // logged what it found in between, and a deletion event logs no event
    // line of its own.
    const auto goneAtEventRead = [&] {
      const auto lines = m_log.AllTexts();
      size_t found = 0;
      for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i] == update && lines[i + 1] == deleted) {
          ++found;
        }
      }
      return found;
    };
    const std::vector<std::pair<bool, const char*>> transients = {{false, "written and deleted"},
                                                                  {true, "created and deleted"}};
    for (const auto& [create, what] : transients) {
      SCOPED_TRACE(what);
      const size_t gone = goneAtEventRead();
      const size_t before = Events(row.node);
      if (create) {
        // The creation watch that the first deletion left behind fires.
        Admin().WriteAndDelete(row.node, row.created, true);
      } else {
        Admin().WriteAndDelete(row.node, row.gone);
      }
      AwaitEvent(client, row.node, before);
      EXPECT_EQ(goneAtEventRead(), gone + 1);
      EXPECT_FALSE(client.ConfigChanges());
      EXPECT_FALSE(client.KafkaConfigChanges());
      EXPECT_EQ(row.state(), row.whileMissing) << "kept while the node is missing";
    }

    // The two writes that found the node gone count as well.
    FollowedOnceCreatedAgain(client, row.node, row.created, row.rewritten, row.state, row.afterCreation,
                             row.afterRewrite, 4u);
    EXPECT_EQ(m_log.Count(debug, deleted), 2u);
    m_log.Clear();
  }
}

TEST_F(ZooKeeperClientTest, AssignedNodeThatIsMissingIsReadWhenCreated) {
  StandardTree();
  const std::string later = CONFIGS + "/Later";
  Client client(m_server.ConnectString(), GUID, &m_interrupt, FAST);
  OpenAndTakeChanges(client);

  size_t before = Events(COLLECTOR);
  Admin().Set(COLLECTOR, CollectorNode(later));
  AwaitEvent(client, COLLECTOR, before);
  EXPECT_TRUE(m_log.Contains(error, "The configuration znode " + later + " does not exist."));
  EXPECT_TRUE(client.ConfigChanges());
  EXPECT_EQ(client.GetConfig(), json::object());
  client.ResetConfigChanges();

  before = Events(later);
  Admin().Create(later, R"({"MetricTopic":"later"})");
  AwaitEvent(client, later, before);
  EXPECT_TRUE(client.ConfigChanges());
  EXPECT_EQ(client.GetConfigName(), "Later");
  EXPECT_EQ(client.GetConfig(), json({{"MetricTopic", "later"}}));
}

}  // namespace
