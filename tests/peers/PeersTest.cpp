// Checks the test peers themselves against the real clients the agent uses:
// librdkafka's producer and consumer against darnu-test-broker, and the
// ZooKeeper C client against Debian's ZooKeeper server.

#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>
#include <signal.h>
#include <zookeeper/zookeeper.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peers/Peers.h"

namespace {

using namespace std::chrono_literals;
using TestPeers::KafkaRecord;
using TestPeers::KafkaTestBroker;
using TestPeers::ZooKeeperServer;

// ------------------------------------------------------------------- Kafka

// Collects delivery reports and error events; both arrive only from poll()
// and flush() on the calling thread.
class ProducerEvents : public RdKafka::DeliveryReportCb, public RdKafka::EventCb {
 public:
  // Runs only inside poll() or flush(), once per produced message; a success counts, and a failure
  // keeps librdkafka's error text so an assertion can print it.
  void dr_cb(RdKafka::Message& message) override {
    if (message.err() == RdKafka::ERR_NO_ERROR) {
      ++m_delivered;
    } else {
      m_failures.push_back(message.errstr());
    }
  }
  // Error events are the client's own reports, such as a lost connection; statistics events carry
  // a JSON document, and each replaces the previous one.
  void event_cb(RdKafka::Event& event) override {
    if (event.type() == RdKafka::Event::EVENT_ERROR) {
      m_errors.push_back(event.err());
    } else if (event.type() == RdKafka::Event::EVENT_STATS) {
      // Parsing with no callback and exceptions off turns malformed text into a discarded value
      // instead of throwing, so contains("tx_bytes") is simply false for it.
      m_stats = nlohmann::json::parse(event.str(), nullptr, false);
    }
  }

  int m_delivered = 0;
  std::vector<std::string> m_failures;
  std::vector<RdKafka::ErrorCode> m_errors;
  nlohmann::json m_stats;
};

// Builds a snappy-compressing producer that sends statistics every 100 ms and reconnects within
// 100 to 500 ms, with both callbacks wired to `events`, which must outlive the producer.
std::unique_ptr<RdKafka::Producer> MakeProducer(const std::string& bootstrap, ProducerEvents& events) {
  std::string errstr;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  const std::pair<const char*, const char*> settings[] = {
      {"bootstrap.servers", bootstrap.c_str()}, {"compression.codec", "snappy"}, {"linger.ms", "5"},
      {"message.timeout.ms", "60000"},          {"reconnect.backoff.ms", "100"}, {"reconnect.backoff.max.ms", "500"},
      {"statistics.interval.ms", "100"},
  };
  for (const auto& [name, value] : settings) {
    // EXPECT rather than ASSERT because gtest's ASSERT macros can only return from functions
    // returning void.
    EXPECT_EQ(conf->set(name, value, errstr), RdKafka::Conf::CONF_OK) << name << ": " << errstr;
  }
  // The casts choose between Conf::set's callback overloads; ProducerEvents derives from both
  // callback types, so passing &events uncast would be ambiguous.
  EXPECT_EQ(conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(&events), errstr), RdKafka::Conf::CONF_OK);
  EXPECT_EQ(conf->set("event_cb", static_cast<RdKafka::EventCb*>(&events), errstr), RdKafka::Conf::CONF_OK);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), errstr));
  EXPECT_TRUE(producer) << errstr;
  return producer;
}

void Produce(RdKafka::Producer& producer, const std::string& topic, const std::string& key,
             const std::string& payload) {
  // PARTITION_UA lets librdkafka's partitioner choose; RK_MSG_COPY makes librdkafka copy the
  // payload, so the const_cast never leads to a write and `payload` may go away after the call.
  RdKafka::ErrorCode err =
      producer.produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                       const_cast<char*>(payload.data()), payload.size(), key.data(), key.size(), 0, nullptr);
  // A failed ASSERT here returns only from Produce, not from the calling test, which then goes on
  // to its own checks.
  ASSERT_EQ(err, RdKafka::ERR_NO_ERROR) << RdKafka::err2str(err);
}

std::vector<std::string> Payloads(const std::vector<KafkaRecord>& records) {
  std::vector<std::string> payloads;
  for (const auto& record : records) {
    payloads.push_back(record.payload);
  }
  return payloads;
}

TEST(KafkaTestBroker, SnappyBatchReadsBackByteForByte) {
  KafkaTestBroker broker(1, {{"metrics", 1}});
  std::cout << "darnu-test-broker started in " << broker.StartDuration().count() << " ms at " << broker.Bootstrap()
            << std::endl;
  ASSERT_EQ(broker.BrokerAddresses().size(), 1u);
  // rfind with position 0 only matches at the start, so this checks a prefix.
  EXPECT_EQ(broker.BrokerAddresses()[0].rfind("127.0.0.1:", 0), 0u);

  // Text that compresses well, binary bytes (NUL, 0xff) and an empty value:
  // the codec must hand back exactly what went in.
  const std::vector<std::string> sent = {
      std::string(2000, 'a') + "cpu.user=12.5",
      std::string("bin\0ary\xff\x01", 9),
      "",
      R"({"Host":"h1","Metrics":[1,2,3]})",
      std::string(70000, 'z'),
  };
  ProducerEvents events;
  auto producer = MakeProducer(broker.Bootstrap(), events);
  ASSERT_TRUE(producer);
  for (size_t i = 0; i < sent.size(); ++i) {
    Produce(*producer, "metrics", "key" + std::to_string(i), sent[i]);
  }
  ASSERT_EQ(producer->flush(30000), RdKafka::ERR_NO_ERROR);
  // delivered counts only successful reports, so with no failures it matches the five messages
  // sent.
  EXPECT_EQ(events.m_delivered, static_cast<int>(sent.size()));
  // gtest evaluates the streamed message only when the check fails, so front() is read only from a
  // non-empty vector.
  EXPECT_TRUE(events.m_failures.empty()) << events.m_failures.front();
  // The wire carried far fewer bytes than went in: the batch really was
  // compressed, so the broker had to take a snappy batch apart.
  size_t plain = 0;
  for (const auto& payload : sent) {
    plain += payload.size();
  }
  // Statistics received before or during the flush may predate the compressed batch; clearing them
  // makes the loop wait for a report covering it.
  events.m_stats = nlohmann::json();  // only statistics taken after the flush count
  // Statistics come every 100 ms; a busy machine may take far longer.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!events.m_stats.contains("tx_bytes") && std::chrono::steady_clock::now() < deadline) {
    producer->poll(100);
  }
  ASSERT_TRUE(events.m_stats.contains("tx_bytes")) << "no statistics from the producer";
  std::cout << "sent " << plain << " payload bytes as " << events.m_stats["tx_bytes"] << " bytes on the wire"
            << std::endl;
  // The plain total is 2013 + 9 + 0 + 31 + 70000 = 72053 bytes, so the bytes on the wire must stay
  // below 18013.
  EXPECT_LT(events.m_stats["tx_bytes"].get<size_t>(), plain / 4);

  // With one partition, ordering by partition then offset gives production order, so the payloads
  // compare directly with `sent`.
  auto records = TestPeers::ConsumeRecords(broker.Bootstrap(), "metrics", sent.size());
  ASSERT_EQ(records.size(), sent.size());
  EXPECT_EQ(Payloads(records), sent);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].key, "key" + std::to_string(i));
    EXPECT_EQ(records[i].partition, 0);
    // A fresh single-partition topic numbers records from 0, so each offset equals its index.
    EXPECT_EQ(records[i].offset, static_cast<int64_t>(i));
  }
}

TEST(KafkaTestBroker, MessagesWaitOutABrokerOutage) {
  KafkaTestBroker broker(1, {{"metrics", 1}});
  ProducerEvents events;
  auto producer = MakeProducer(broker.Bootstrap(), events);
  ASSERT_TRUE(producer);
  Produce(*producer, "metrics", "k", "before");
  ASSERT_EQ(producer->flush(30000), RdKafka::ERR_NO_ERROR);
  ASSERT_EQ(events.m_delivered, 1);

  // From here the broker drops connections; message.timeout.ms of 60000 keeps the next message
  // queued well past the 20 s wait below.
  broker.Down(1);
  Produce(*producer, "metrics", "k", "during");
  // The outage shows as transport / all-brokers-down errors from poll(); the
  // message stays queued meanwhile.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (events.m_errors.empty() && std::chrono::steady_clock::now() < deadline) {
    producer->poll(100);
  }
  ASSERT_FALSE(events.m_errors.empty()) << "no error event during the outage";
  for (auto err : events.m_errors) {
    EXPECT_TRUE(err == RdKafka::ERR__TRANSPORT || err == RdKafka::ERR__ALL_BROKERS_DOWN) << RdKafka::err2str(err);
  }
  // Still one: the message produced during the outage neither succeeded nor failed yet.
  EXPECT_EQ(events.m_delivered, 1);
  EXPECT_TRUE(events.m_failures.empty()) << events.m_failures.front();

  broker.Up(1);
  // The short reconnect backoff lets the producer find the broker again quickly once it is back.
  ASSERT_EQ(producer->flush(30000), RdKafka::ERR_NO_ERROR);
  EXPECT_EQ(events.m_delivered, 2);
  EXPECT_TRUE(events.m_failures.empty()) << events.m_failures.front();
  EXPECT_EQ(Payloads(TestPeers::ConsumeRecords(broker.Bootstrap(), "metrics", 2)),
            (std::vector<std::string>{"before", "during"}));
}

TEST(KafkaTestBroker, ServesAReplicatedTopicOnSeveralBrokersAndRefusesBadCommands) {
  // Three brokers and no topics yet; the topic below gets 3 partitions with 2 replicas each.
  KafkaTestBroker broker(3);
  ASSERT_EQ(broker.BrokerAddresses().size(), 3u);
  broker.CreateTopic("heartbeat", 3, 2);
  // Sets and then clears a delay on broker 2, showing both commands are accepted and that 0 is a
  // valid delay.
  broker.Rtt(2, 50);
  broker.Rtt(2, 0);

  ProducerEvents events;
  auto producer = MakeProducer(broker.Bootstrap(), events);
  ASSERT_TRUE(producer);
  for (int partition = 0; partition < 3; ++partition) {
    std::string payload = "p" + std::to_string(partition);
    // Explicit partition numbers put exactly one keyless record in each partition, so ordering by
    // partition reads them back as p0, p1, p2.
    ASSERT_EQ(producer->produce("heartbeat", partition, RdKafka::Producer::RK_MSG_COPY, payload.data(), payload.size(),
                                nullptr, 0, 0, nullptr),
              RdKafka::ERR_NO_ERROR);
  }
  ASSERT_EQ(producer->flush(30000), RdKafka::ERR_NO_ERROR);
  auto records = TestPeers::ConsumeRecords(broker.Bootstrap(), "heartbeat", 3);
  EXPECT_EQ(Payloads(records), (std::vector<std::string>{"p0", "p1", "p2"}));

  struct Case {
    std::function<void()> call;
    const char* why;
  };
  // Each lambda captures the broker by reference; `why` only appears in the output when a call
  // unexpectedly succeeds.
  const Case refused[] = {
      {[&] { broker.Down(0); }, "broker ids start at 1"},
      {[&] { broker.Up(4); }, "only three brokers exist"},
      {[&] { broker.Rtt(1, -5); }, "delays are not negative"},
      {[&] { broker.CreateTopic("bad name", 1); }, "a space would split the command"},
      {[&] { broker.CreateTopic("wide", 1, 4); }, "more replicas than brokers"},
      {[&] { broker.CreateTopic("none", 0); }, "a topic needs a partition"},
  };
  for (const auto& row : refused) {
    EXPECT_THROW(row.call(), std::runtime_error) << row.why;
  }
  // Refusals leave the cluster serving.
  broker.Down(3);
  broker.Up(3);
}

TEST(KafkaTestBroker, QuitStopsTheProgram) {
  KafkaTestBroker broker;
  pid_t pid = broker.Pid();
  ASSERT_GT(pid, 0);
  // Quit reaps the program, so Pid drops to 0 and later commands have no one to answer them.
  broker.Quit();
  EXPECT_EQ(broker.Pid(), 0);
  EXPECT_FALSE(TestPeers::ProcessAlive(pid)) << "darnu-test-broker still runs after quit";
  EXPECT_THROW(broker.Down(1), std::runtime_error);
}

// --------------------------------------------------------------- ZooKeeper

// Session state and watch events as the ZooKeeper client's own threads
// report them.
class ZkEvents {
 public:
  // Called on the ZooKeeper client's own thread with the context given to zookeeper_init or
  // zoo_wget; session events update the state, and all others are recorded with their path, a null
  // path stored as empty.
  static void Watcher(zhandle_t*, int type, int state, const char* path, void* context) {
    auto* self = static_cast<ZkEvents*>(context);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (type == ZOO_SESSION_EVENT) {
      self->m_state = state;
      if (state == ZOO_EXPIRED_SESSION_STATE) {
        self->m_expired = true;
      }
    } else {
      self->m_events.push_back({type, path != nullptr ? path : ""});
    }
    // Wakes every WaitFor so it can re-evaluate its condition against the new state.
    self->m_changed.notify_all();
  }

  // `done` runs with the lock held.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate form re-checks `done` under the lock after each wake-up and returns its last
    // value, so false means the time-out ran out.
    return m_changed.wait_for(lock, timeout, done);
  }
  int State() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
  }
  bool Expired() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_expired;
  }

  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_state = 0;
  bool m_expired = false;
  // Watch events as (event type, node path) pairs, in arrival order.
  std::vector<std::pair<int, std::string>> m_events;
};

struct ZkHandleDeleter {
  // unique_ptr never calls its deleter for a null handle, so a failed zookeeper_init is never
  // closed.
  void operator()(zhandle_t* handle) const { zookeeper_close(handle); }
};
using ZkHandle = std::unique_ptr<zhandle_t, ZkHandleDeleter>;

ZkHandle Connect(const ZooKeeperServer& server, ZkEvents& events, int sessionMs) {
  // Sets the client library's process-wide log level, quieting its routine messages.
  zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
  // A null client id asks for a new session; `events` must outlive the handle because the watcher
  // writes into it.
  ZkHandle handle(zookeeper_init(server.ConnectString().c_str(), &ZkEvents::Watcher, sessionMs, nullptr, &events, 0));
  EXPECT_TRUE(handle) << "zookeeper_init failed: " << std::strerror(errno);
  if (handle) {
    EXPECT_TRUE(events.WaitFor([&] { return events.m_state == ZOO_CONNECTED_STATE; }, 15s))
        << "no session with " << server.ConnectString();
  }
  return handle;
}

// A node without data reports a negative length, so both that and a failed read give an empty
// string.
std::string Get(zhandle_t* zh, const char* path) {
  char buffer[256];
  int length = sizeof(buffer);
  int rc = zoo_get(zh, path, 0, buffer, &length, nullptr);
  EXPECT_EQ(rc, ZOK) << zerror(rc);
  return rc == ZOK && length >= 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

TEST(ZooKeeperServer, CreatesReadsAndWatchesANode) {
  ZooKeeperServer server;
  std::cout << "ZooKeeper started in " << server.StartDuration().count() << " ms at " << server.ConnectString()
            << std::endl;
  EXPECT_EQ(server.ConnectString(), "127.0.0.1:" + std::to_string(server.Port()));
  ZkEvents events;
  ZkHandle zh = Connect(server, events, 30000);
  ASSERT_TRUE(zh);

  const char* path = "/darnu_master_v2";
  int rc = zoo_create(zh.get(), path, "v1", 2, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  ASSERT_EQ(rc, ZOK) << zerror(rc);
  // Creating the same path again must be refused with ZNODEEXISTS.
  EXPECT_EQ(zoo_create(zh.get(), path, "v1", 2, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0), ZNODEEXISTS);

  char buffer[16];
  int length = sizeof(buffer);
  Stat stat{};
  // Sets a one-shot data watch; its event goes to ZkEvents::Watcher with `events` as context.
  rc = zoo_wget(zh.get(), path, &ZkEvents::Watcher, &events, buffer, &length, &stat);
  ASSERT_EQ(rc, ZOK) << zerror(rc);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "v1");

  // Passing the version just read makes the write conditional: it only succeeds if nobody changed
  // the node since.
  rc = zoo_set(zh.get(), path, "v2", 2, stat.version);
  ASSERT_EQ(rc, ZOK) << zerror(rc);
  ASSERT_TRUE(events.WaitFor([&] { return !events.m_events.empty(); }, 10s)) << "the watch did not fire";
  {
    std::lock_guard<std::mutex> lock(events.m_mutex);
    // Exactly one event: the watch fires once for the change.
    ASSERT_EQ(events.m_events.size(), 1u);
    EXPECT_EQ(events.m_events[0].first, ZOO_CHANGED_EVENT);
    EXPECT_EQ(events.m_events[0].second, path);
  }
  EXPECT_EQ(Get(zh.get(), path), "v2");
  // A child that was never created reports ZNONODE.
  EXPECT_EQ(zoo_exists(zh.get(), "/darnu_master_v2/missing", 0, nullptr), ZNONODE);
}

TEST(ZooKeeperServer, SessionsSurviveServerRestarts) {
  ZooKeeperServer server;
  // Kept to check that each restart reuses the same port.
  const int port = server.Port();
  // Several clients retrying at once make it likely that one of them knocks
  // while the server is half started; that one must be turned away, not
  // left hanging for two thirds of its session time-out (20 s here).
  constexpr int CLIENTS = 3;
  // unique_ptr keeps each ZkEvents at a fixed address while the vector grows; the watcher holds
  // that address as its context. Declared before `handles`, so the handles are closed first on
  // destruction.
  std::vector<std::unique_ptr<ZkEvents>> events;
  std::vector<ZkHandle> handles;
  std::vector<int64_t> sessions;
  for (int i = 0; i < CLIENTS; ++i) {
    events.push_back(std::make_unique<ZkEvents>());
    handles.push_back(Connect(server, *events.back(), 30000));
    ASSERT_TRUE(handles.back());
    // The session id, compared after each restart to show no new session was made.
    sessions.push_back(zoo_client_id(handles.back().get())->client_id);
    // An ephemeral node lives exactly as long as its session, so finding it
    // after a restart shows that the session itself came through.
    std::string path = "/alive" + std::to_string(i);
    int rc = zoo_create(handles.back().get(), path.c_str(), "x", 1, &ZOO_OPEN_ACL_UNSAFE, ZOO_EPHEMERAL, nullptr, 0);
    ASSERT_EQ(rc, ZOK) << zerror(rc);
  }

  for (int cycle = 0; cycle < 2; ++cycle) {
    server.Stop();
    EXPECT_FALSE(server.Running());
    for (auto& client : events) {
      // The server being gone must first show up as a non-connected state, so the later wait
      // really observes a reconnection.
      ASSERT_TRUE(client->WaitFor([&] { return client->m_state != ZOO_CONNECTED_STATE; }, 15s))
          << "a client did not notice the server going away";
    }
    server.Start();
    std::cout << "ZooKeeper restarted in " << server.StartDuration().count() << " ms" << std::endl;
    ASSERT_EQ(server.Port(), port);
    for (int i = 0; i < CLIENTS; ++i) {
      ZkEvents& client = *events[i];
      // Expiry also ends the wait, so an expired session fails quickly with a clear message rather
      // than after 15 s.
      bool back = client.WaitFor([&] { return client.m_state == ZOO_CONNECTED_STATE || client.m_expired; }, 15s);
      ASSERT_TRUE(back) << "client " << i << " did not come back after restart " << cycle << "; state "
                        << client.State() << "; server log:\n"
                        << server.LogTail();
      EXPECT_FALSE(client.Expired()) << "client " << i;
      // Same id as before the restarts: the client resumed its session.
      EXPECT_EQ(zoo_client_id(handles[i].get())->client_id, sessions[i]) << "client " << i;
      std::string path = "/alive" + std::to_string(i);
      // The ephemeral node would be gone had the session ended.
      EXPECT_EQ(zoo_exists(handles[i].get(), path.c_str(), 0, nullptr), ZOK) << path;
    }
  }
}

TEST(ZooKeeperServer, DestructorStopsTheServerAndRemovesItsDirectory) {
  pid_t pid = 0;
  std::filesystem::path dir;
  {
    ZooKeeperServer server;
    pid = server.Pid();
    dir = server.DataDir();
    ASSERT_GT(pid, 0);
    // The server's configuration is written inside its data directory, which the directory check
    // below relies on.
    ASSERT_TRUE(std::filesystem::exists(dir / "zoo.cfg"));
  }
  // The object's scope has ended, so its destructor has stopped the server and removed the
  // directory it made.
  EXPECT_FALSE(TestPeers::ProcessAlive(pid)) << "ZooKeeper server " << pid << " still runs";
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
