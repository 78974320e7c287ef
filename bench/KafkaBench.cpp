// Kafka client throughput:
//  - queueing and producing 100,000 small metric records to the test broker
//    (snappy), end to end until every delivery report is in; once with the
//    built-in 2 s linger and once with a 5 ms linger set as a user option;
//  - the disk cache: writing one cache file of metric messages through the
//    message cache, reading it back into messages and deleting it, beside a
//    plain write loop of the same bytes into the same directory.
// Run inside a network namespace with loopback only:
//   unshare --net -- bash -c 'ip link set lo up && ./darnu_bench_kafka'

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <nlohmann/json.hpp>

#include "common/ISerializeable.h"
#include "common/Kafka/CacheFile.h"
#include "common/Kafka/KafkaClient.h"
#include "common/Kafka/KafkaMessage.h"
#include "common/Kafka/MessageCache.h"
#include "peers/Peers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int RECORDS = 100000;
constexpr int CACHED_MESSAGES = 40000;

const boost::posix_time::ptime OBSERVED(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(14));

// A processor record as the CPU group writes it.
nlohmann::json CpuRecord(int n) {
  return {{"groupName", "CPU_By_Processor"},
          {"interval", 60000},
          {"expected_interval", 60000},
          {"metrics", {{"user", 12.5 + n % 7}, {"system", 3.25}, {"idle", 84.25}, {"iowait", 0.0}}},
          {"properties", {{"Resource", "cpu" + std::to_string(n % 64)}, {"new_data", true}}}};
}

class Records : public Common::ISerializeable {
 public:
  explicit Records(int count) {
    for (int n = 0; n < count; ++n) {
      m_records.push_back(CpuRecord(n));
    }
  }
  void Serialize(nlohmann::json& messages) const override {
    for (const auto& record : m_records) {
      messages.push_back(record);
    }
  }

 private:
  std::vector<nlohmann::json> m_records;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (fs::temp_directory_path() / "darnu-bench-kafka-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    m_path = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Each iteration connects a new client, queues the records and waits until
// every one has left the queue (delivered and its report polled). The send
// pass comes at a fixed time after the connection: polls every 5 ms, a send
// pass at the 400th tick (2 s), the next one 2 s later, so that the pending
// rule never makes a message ready again while its report is on its way. The
// time counted is the queueing plus everything from the scheduled pass on;
// late wake-ups of the 400 waits count against the client.
void BM_KafkaQueueAndProduce(benchmark::State& state) {
  const bool shortLinger = state.range(0) != 0;
  TestPeers::KafkaTestBroker broker(1, {{"metrics", 1}});
  ScratchDir scratch;
  Common::Kafka::KafkaClient::Options options = {{"statistics.interval.ms", "100"},
                                                 {Common::Kafka::DARNU_DATA_BUFFER, scratch.path().string()}};
  if (shortLinger) {
    options.emplace_back("queue.buffering.max.ms", "5");
  }
  const Common::Kafka::SendThreadTiming timing{5ms, 5ms, 400, 5ms};
  const auto passAfter = timing.firstWait + (timing.ticksPerSendPass - 1) * timing.tick;
  const Records group(RECORDS);
  double queueingSeconds = 0;
  double sendingSeconds = 0;
  for (auto _ : state) {
    Common::Kafka::KafkaClient client(options, timing);
    client.SetGUID("5f0c6a8e-2b9d-4c1e-9a7f-3d2e1b0c4a55");
    const auto connected = std::chrono::steady_clock::now();
    client.Connect(broker.Bootstrap());
    client.RegisterTopic("metrics");
    const auto queueing = std::chrono::steady_clock::now();
    client.SerializeObjectToStream("metrics", &group, OBSERVED);
    const auto queued = std::chrono::steady_clock::now();
    const auto pass = connected + passAfter;
    if (queued >= pass) {
      std::cerr << "queueing took " << std::chrono::duration<double>(queued - queueing).count() << " s" << std::endl;
      state.SkipWithError("queueing took longer than the wait before the send pass");
      break;
    }
    // Messages leave the queue once their delivery report has come.
    const auto deadline = pass + 30s;
    while (client.QueuedMessageCount() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    const auto done = std::chrono::steady_clock::now();
    if (client.QueuedMessageCount() != 0) {
      state.SkipWithError("messages were not delivered");
      break;
    }
    queueingSeconds += std::chrono::duration<double>(queued - queueing).count();
    sendingSeconds += std::chrono::duration<double>(done - pass).count();
    state.SetIterationTime(std::chrono::duration<double>((queued - queueing) + (done - pass)).count());
    client.Close();
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
  // Where the time goes: queueing on the caller's thread, and producing until
  // the last report on the send thread.
  state.counters["queue_ms"] = queueingSeconds * 1000 / static_cast<double>(state.iterations());
  state.counters["send_ms"] = sendingSeconds * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KafkaQueueAndProduce)
    ->ArgName("short_linger")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Queueing alone: serializing a group of 100,000 records, adding "guid" and
// "timestamp", writing each as JSON and appending it to the send queue. No
// send pass runs (the agent's timings), so the queue only grows.
void BM_KafkaQueueOnly(benchmark::State& state) {
  Common::Kafka::KafkaClient client({});
  client.SetGUID("5f0c6a8e-2b9d-4c1e-9a7f-3d2e1b0c4a55");
  client.Connect("127.0.0.1:1");
  client.RegisterTopic("metrics");
  const Records group(RECORDS);
  for (auto _ : state) {
    client.SerializeObjectToStream("metrics", &group, OBSERVED);
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
  client.Close();
}
BENCHMARK(BM_KafkaQueueOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Messages as the send queue holds them.
std::list<Common::Kafka::KafkaMessage> QueuedMessages() {
  std::list<Common::Kafka::KafkaMessage> messages;
  for (int n = 0; n < CACHED_MESSAGES; ++n) {
    auto record = CpuRecord(n);
    record["guid"] = "5f0c6a8e-2b9d-4c1e-9a7f-3d2e1b0c4a55";
    record["timestamp"] = "2024-03-05 14:00:00.000 UTC";
    messages.emplace_back("metrics", record.dump());
  }
  return messages;
}

std::vector<const Common::Kafka::KafkaMessage*> Pointers(const std::list<Common::Kafka::KafkaMessage>& messages) {
  std::vector<const Common::Kafka::KafkaMessage*> pointers;
  for (const auto& message : messages) {
    pointers.push_back(&message);
  }
  return pointers;
}

// What the send thread does with one cache file at replay.
std::size_t ReplayDirectory(const fs::path& directory) {
  std::size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::list<Common::Kafka::KafkaMessage> messages;
    std::string content;
    if (Common::Kafka::ReadCacheFile(AT_FDCWD, entry.path().string(), content) != 0) {
      return 0;
    }
    Common::Kafka::ParseCacheFile(content, messages);
    fs::remove(entry.path());
    replayed += messages.size();
  }
  return replayed;
}

void StartCache(const fs::path& directory) {
  Common::MessageCache::Get().Initialize(directory.string() + "/");
  Common::MessageCache::Get().SetDiskSpaceSize(4096);
}

void BM_CacheWrite(benchmark::State& state) {
  ScratchDir scratch;
  StartCache(scratch.path());
  const auto messages = QueuedMessages();
  const auto pointers = Pointers(messages);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = Common::Kafka::FormatCacheFile(pointers);
    bytes += text.size() + 1;
    Common::MessageCache::Get().AddMessage(std::move(text));
    state.PauseTiming();
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      fs::remove(entry.path());
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  Common::MessageCache::Get().Reset();
}
BENCHMARK(BM_CacheWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// One cache write beside 10,000 cache files an outage left in the
// directory: each write lists and measures every file there for the size
// bound. Argument 0: the total stays under the bound; 1: the new file takes
// it over, and the oldest files are sorted out and deleted. The text is small,
// so that the figure is what the directory costs; a send pass is 5 s.
void BM_CacheWriteBesideTenThousandFiles(benchmark::State& state) {
  constexpr int FILES = 10000;
  const bool overTheBound = state.range(0) != 0;
  ScratchDir scratch;
  // 100 bytes each: a million bytes, just under a bound of 1 MB.
  const std::string small(99, 'x');
  const auto fill = [&] {
    for (int n = 0; n < FILES; ++n) {
      const fs::path file = scratch.path() / ("cache_2024-03-05_10-00-00." + std::to_string(n) + ".json");
      if (!fs::exists(file)) {
        std::ofstream(file) << small << '\n';
      }
    }
  };
  fill();
  Common::MessageCache::Get().Initialize(scratch.path().string() + "/");
  Common::MessageCache::Get().SetDiskSpaceSize(overTheBound ? 1 : 4096);
  const std::string text(overTheBound ? 64 * 1024 : 100, 'w');
  for (auto _ : state) {
    Common::MessageCache::Get().AddMessage(text);
    state.PauseTiming();
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      if (entry.path().filename().string().rfind("cache_2024-03-05_10-00-00.", 0) != 0) {
        fs::remove(entry.path());
      }
    }
    fill();
    state.ResumeTiming();
  }
  Common::MessageCache::Get().Reset();
}
BENCHMARK(BM_CacheWriteBesideTenThousandFiles)
    ->ArgName("over_the_bound")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CacheReplay(benchmark::State& state) {
  ScratchDir scratch;
  StartCache(scratch.path());
  const auto messages = QueuedMessages();
  const std::string text = Common::Kafka::FormatCacheFile(Pointers(messages));
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Common::MessageCache::Get().AddMessage(text);
    state.ResumeTiming();
    if (ReplayDirectory(scratch.path()) != messages.size()) {
      state.SkipWithError("replay lost messages");
      break;
    }
    bytes += text.size() + 1;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  Common::MessageCache::Get().Reset();
}
BENCHMARK(BM_CacheReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheWriteAndReplay(benchmark::State& state) {
  ScratchDir scratch;
  StartCache(scratch.path());
  const auto messages = QueuedMessages();
  const auto pointers = Pointers(messages);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = Common::Kafka::FormatCacheFile(pointers);
    bytes += text.size() + 1;
    Common::MessageCache::Get().AddMessage(std::move(text));
    if (ReplayDirectory(scratch.path()) != messages.size()) {
      state.SkipWithError("replay lost messages");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  Common::MessageCache::Get().Reset();
}
BENCHMARK(BM_CacheWriteAndReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes written with a plain loop into a new file in the same
// directory.
void BM_PlainWrite(benchmark::State& state) {
  ScratchDir scratch;
  const auto messages = QueuedMessages();
  const std::string text = Common::Kafka::FormatCacheFile(Pointers(messages)) + "\n";
  const fs::path file = scratch.path() / "plain.json";
  std::size_t bytes = 0;
  for (auto _ : state) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    bytes += text.size();
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same, each file flushed to the disk before it is closed: what writing
// to the disk itself costs, which the page cache hides from the loop above.
void BM_PlainWriteToDisk(benchmark::State& state) {
  ScratchDir scratch;
  const auto messages = QueuedMessages();
  const std::string text = Common::Kafka::FormatCacheFile(Pointers(messages)) + "\n";
  const fs::path file = scratch.path() / "plain.json";
  std::size_t bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("writing failed");
      break;
    }
    ::close(fd);
    bytes += text.size();
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PlainWriteToDisk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
