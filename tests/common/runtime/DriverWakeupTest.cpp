// The events that end the supervision loop's sleep: each one, raised while
// the loop sleeps towards a duty an hour away, must wake it within 10 ms. A
// real termination signal, the scheduler and plug-in monitor ending, a plug-in
// set change, and, against a real ZooKeeper server, a configuration change
// and a lost session.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/DriverTools.h"
#include "common/MetricGroupScheduler.h"
#include "common/Plugin/Manager.h"
#include "common/SignalControlUtilities.h"
#include "common/ZooKeeper/Client.h"
#include "peers/Peers.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Common::DriverTools;
using nlohmann::json;

// Without its wake-up each sleep here would last an hour. The agent notices
// an event within 10 ms, but on a busy test machine the woken thread may wait
// far longer for a processor; how fast it reacts is for a benchmark to
// measure. A second still tells a wake-up from a sleep run to its end.
constexpr auto NOTICED_WITHIN = 1s;
// The duty the loop would otherwise sleep towards.
constexpr auto LONG_SLEEP = std::chrono::hours(1);

const std::string GUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string ROOT = "/darnu_master_v2";

// Runs the loop's sleep on a thread of its own and records when it ended.
class Sleeper {
 public:
  explicit Sleeper(DriverTools& tools) : m_tools(tools) {
    m_thread = std::thread([this] {
      m_tools.WaitForDriverEvent(std::chrono::system_clock::now() + LONG_SLEEP);
      m_wokeAt.store(Clock::now().time_since_epoch().count());
    });
    // Long enough to be inside the wait: an event raised earlier would end it
    // as well, and the test would prove less.
    std::this_thread::sleep_for(50ms);
  }
  ~Sleeper() {
    if (m_wokeAt.load() == 0) {
      // Ends a sleep that the test failed to end.
      m_tools.DriverWakeup().Notify();
    }
    m_thread.join();
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  bool Awake() const { return m_wokeAt.load() != 0; }
  // When the sleep ended, waiting for it at most a few seconds.
  Clock::time_point WokeAt() const {
    TestSupport::WaitFor([this] { return Awake(); }, 5s, 1ms);
    const auto ticks = m_wokeAt.load();
    return ticks == 0 ? Clock::time_point::max() : Clock::time_point(Clock::duration(ticks));
  }

 private:
  DriverTools& m_tools;
  std::atomic<Clock::rep> m_wokeAt{0};
  std::thread m_thread;
};

// The first moment a condition, polled every millisecond, was seen to hold.
Clock::time_point FirstSeen(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  TestSupport::WaitFor(condition, limit, 1ms);
  return Clock::now();
}

// Consumes the wake-ups raised before the test's event (opening a session
// raises some): returns once a short sleep runs its full length.
void Settle(DriverTools& tools) {
  for (int i = 0; i < 50; ++i) {
    const auto start = Clock::now();
    tools.WaitForDriverEvent(std::chrono::system_clock::now() + 100ms);
    if (Clock::now() - start >= 100ms) {
      return;
    }
  }
}

std::string Milliseconds(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count() / 1000.0) + " ms";
}

// Tools without peers: nothing here connects, and no plug-in manager is made
// unless a test sets one.
std::unique_ptr<DriverTools> OfflineTools() {
  auto tools = std::make_unique<DriverTools>();
  tools->SetPluginManagerFactory({});
  tools->InitializeTools("127.0.0.1:1", GUID, ROOT, {});
  return tools;
}

TEST(DriverWakeup, TerminationSignalDuringALongSleepEndsItAtOnce) {
  auto tools = OfflineTools();
  Common::SignalControlUtilities::RegisterDriverTools(tools.get());
  Common::SignalControlUtilities::RegisterAsynchSignalHandlers();
  {
    Sleeper sleeper(*tools);
    const auto sent = Clock::now();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    const auto woke = sleeper.WokeAt();
    EXPECT_LE(woke - sent, NOTICED_WITHIN) << Milliseconds(woke - sent);
  }
  EXPECT_TRUE(tools->IsInterrupted());
  EXPECT_EQ(Common::SignalControlUtilities::GetTerminationSignal(), SIGTERM);

  // The flag stays set, and so does what the sleep watches: every later sleep
  // ends at once.
  const auto before = Clock::now();
  tools->WaitForDriverEvent(std::chrono::system_clock::now() + LONG_SLEEP);
  EXPECT_LE(Clock::now() - before, NOTICED_WITHIN);
}

TEST(DriverWakeup, StoppedSchedulerWakesTheLoop) {
  auto tools = OfflineTools();
  tools->MetricScheduler()->Start();
  Sleeper sleeper(*tools);
  tools->MetricScheduler()->Stop();
  const auto stopped = Clock::now();
  EXPECT_FALSE(tools->MetricScheduler()->IsAlive());
  const auto woke = sleeper.WokeAt();
  EXPECT_LE(woke - stopped, NOTICED_WITHIN) << Milliseconds(woke - stopped);
}

TEST(DriverWakeup, ReplacedSchedulerIsWiredAsTheFirstWas) {
  auto tools = OfflineTools();
  tools->SetMetricScheduler(std::make_unique<Common::MetricGroupScheduler>(tools->Kafka(), tools->GetInterrupt()));
  tools->MetricScheduler()->Start();
  Sleeper sleeper(*tools);
  tools->MetricScheduler()->Stop();
  const auto stopped = Clock::now();
  const auto woke = sleeper.WokeAt();
  EXPECT_LE(woke - stopped, NOTICED_WITHIN) << Milliseconds(woke - stopped);
}

class PluginWakeup : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(m_definitions); }
  std::unique_ptr<Common::Plugin::Manager> MakeManager() {
    return std::make_unique<Common::Plugin::Manager>(
        (fs::path(DARNU_SOURCE_DIR) / "config/plugin/schema/definitionSchema.json").string(), m_definitions.string(),
        std::chrono::milliseconds(60000));
  }
  void Define(const std::string& name) {
    std::ofstream(m_definitions / (name + ".json"))
        << json{{"name", name}, {"pluginLocation", "/opt/darnu/plugins/" + name + ".sh"}}.dump();
  }

  TestSupport::TempDir m_temp;
  fs::path m_definitions = m_temp.path() / "definitions.d";
};

TEST_F(PluginWakeup, PluginSetChangeWakesTheLoop) {
  auto tools = OfflineTools();
  tools->SetPluginManager(MakeManager());
  auto* manager = static_cast<Common::Plugin::Manager*>(tools->PluginManager());
  Define("load");
  Sleeper sleeper(*tools);
  // A scan as the monitor thread makes it, on this thread: it raises the
  // changed flag before it returns.
  manager->ScanDefinitions();
  const auto scanned = Clock::now();
  EXPECT_TRUE(manager->ConfigChanges());
  const auto woke = sleeper.WokeAt();
  EXPECT_LE(woke - scanned, NOTICED_WITHIN) << Milliseconds(woke - scanned);
}

TEST_F(PluginWakeup, StoppedMonitorWakesTheLoop) {
  auto tools = OfflineTools();
  tools->SetPluginManager(MakeManager());
  tools->PluginManager()->Start();
  // The first scan finds no plug-in and raises nothing.
  Sleeper sleeper(*tools);
  tools->PluginManager()->Stop();
  const auto stopped = Clock::now();
  const auto woke = sleeper.WokeAt();
  EXPECT_LE(woke - stopped, NOTICED_WITHIN) << Milliseconds(woke - stopped);
}

// Against a real ZooKeeper server: a watched node changes, then the server
// goes away.
TEST(DriverWakeup, ZooKeeperChangeAndLostSessionWakeTheLoop) {
  TestSupport::TempDir data;
  TestPeers::ZooKeeperServer zk(data.path());
  TestPeers::ZkAdmin admin(zk.ConnectString());
  admin.Tree(ROOT, "127.0.0.1:9092");
  admin.Assign(ROOT, GUID, "Production", json{{"MetricTopic", "metrics"}, {"HeartbeatTopic", "hb"}}.dump());

  auto tools = std::make_unique<DriverTools>();
  tools->SetPluginManagerFactory({});
  tools->InitializeTools(zk.ConnectString(), GUID, ROOT, {});
  auto* client = tools->Zookeeper();
  client->Open();
  ASSERT_TRUE(client->Connected());
  client->ResetConfigChanges();
  client->ResetKafkaConfigChanges();
  Settle(*tools);

  {
    Sleeper sleeper(*tools);
    admin.Set(ROOT + "/configs/Production", json{{"MetricTopic", "metrics"}, {"HeartbeatTopic", "beats"}}.dump());
    const auto changed = FirstSeen([&] { return client->ConfigChanges() || sleeper.Awake(); });
    const auto woke = sleeper.WokeAt();
    EXPECT_TRUE(client->ConfigChanges()) << "woken before the change was flagged";
    EXPECT_LE(woke - changed, NOTICED_WITHIN) << Milliseconds(woke - changed);
  }

  Settle(*tools);
  {
    Sleeper sleeper(*tools);
    zk.Stop();
    const auto lost = FirstSeen([&] { return !client->Connected() || sleeper.Awake(); });
    const auto woke = sleeper.WokeAt();
    EXPECT_FALSE(client->Connected()) << "woken before the session was lost";
    EXPECT_LE(woke - lost, NOTICED_WITHIN) << Milliseconds(woke - lost);
  }
}

}  // namespace
