#include "system/linux/utility/FileSystemCapacity.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/logging/Log.h"
#include "common/utils/ThreadName.h"
#include "system/linux/proc/MountIdentities.h"

namespace System::Utility {

using SteadyTime = std::chrono::steady_clock::time_point;

// One query in flight, shared by its worker, every caller waiting for it and
// the groups that keep it past their deadline.
struct RunningCapacityQuery {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  // Its mount has been warned about: callers whose deadline passes say
  // nothing more.
  bool warned = false;
  int error = 0;
  struct statvfs record {};
  // No caller waits for it past this: its start plus the deadline of the
  // caller that started it.
  SteadyTime deadline;
  SteadyTime answeredAt;
};

namespace {

using RunningQuery = RunningCapacityQuery;

int SystemStatVfs(const std::string& path, struct statvfs& record) {
  if (::statvfs(path.c_str(), &record) == 0) {
    return 0;
  }
  // A failure must never read as success.
  return errno != 0 ? errno : EIO;
}

std::mutex& QueryMutex() {
  static std::mutex mutex;
  return mutex;
}

FileSystemCapacityFunction& Query() {
  static FileSystemCapacityFunction query = &SystemStatVfs;
  return query;
}

FileSystemCapacityFunction CurrentQuery() {
  std::lock_guard<std::mutex> lock(QueryMutex());
  return Query();
}

// A query waiting for a worker.
struct Job {
  std::string key;
  std::string path;
  FileSystemCapacityFunction function;
  std::shared_ptr<RunningQuery> query;
};

// The queries in flight, by mount, and the workers that run them. A worker
// that finished waits a while for the next query before it ends, so that
// the queries of a cycle do not each start a thread. Never destroyed: a
// worker stuck in the kernel may return while the process is ending, after
// static objects are gone, and must still find this.
struct Registry {
  std::mutex mutex;
  std::condition_variable work;
  std::deque<Job> jobs;
  // Workers waiting for a job.
  std::size_t idle = 0;
  std::unordered_map<std::string, std::shared_ptr<RunningQuery>> running;
};

Registry& Queries() {
  static auto* registry = new Registry;
  return *registry;
}

// How long an idle worker waits for the next query before it ends.
constexpr std::chrono::seconds WORKER_IDLE_TIME{10};

void Run(Registry& registry, Job& job) {
  struct statvfs record {};
  int error = EIO;
  try {
    error = job.function(job.path, record);
  } catch (...) {
    // A replacement that throws counts as a failed query.
  }
  {
    std::lock_guard<std::mutex> lock(job.query->mutex);
    job.query->error = error;
    job.query->record = record;
    job.query->done = true;
    job.query->answeredAt = std::chrono::steady_clock::now();
  }
  job.query->answered.notify_all();
  // Published before it leaves the registry, so that no query counts as
  // running once its answer could be missing; a caller that asks in between
  // finds it answered and starts a new one.
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto found = registry.running.find(job.key);
  if (found != registry.running.end() && found->second == job.query) {
    registry.running.erase(found);
  }
}

// Runs detached; touches only what its jobs own and the never-destroyed
// registry.
void Worker() {
  Common::Utils::NameThisThread("darnu-statvfs");
  Registry& registry = Queries();
  std::unique_lock<std::mutex> lock(registry.mutex);
  for (;;) {
    ++registry.idle;
    const bool got = registry.work.wait_for(lock, WORKER_IDLE_TIME, [&registry] { return !registry.jobs.empty(); });
    --registry.idle;
    if (!got) {
      return;
    }
    Job job = std::move(registry.jobs.front());
    registry.jobs.pop_front();
    lock.unlock();
    Run(registry, job);
    job = Job{};
    lock.lock();
  }
}

}  // namespace

int QueryFileSystemCapacity(const std::string& path, struct statvfs& record) {
  return CurrentQuery()(path, record);
}

namespace {

// What a query belongs to: the device and the full path queried, and the
// kernel's mount ID when known.
std::string MountKey(const std::string& device, const std::string& path, std::optional<std::uint64_t> mountId) {
  std::string key;
  key.reserve(device.size() + 1 + path.size() + (mountId ? 21 : 0));
  key += device;
  key += '\0';
  key += path;
  if (mountId) {
    key += '\0';
    key += std::to_string(*mountId);
  }
  return key;
}

// The running query of the mount, or a new one; null when no thread could
// be had for it. A query joined or started for a mount already warned about
// is marked so.
std::shared_ptr<RunningQuery> StartOrJoin(const std::string& key, const std::string& path,
                                          std::chrono::milliseconds deadline, bool warned) {
  Registry& registry = Queries();
  std::shared_ptr<RunningQuery> query;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.running.find(key);
    if (found != registry.running.end()) {
      bool answered = false;
      {
        std::lock_guard<std::mutex> queryLock(found->second->mutex);
        answered = found->second->done;
      }
      if (answered) {
        // Its worker is about to let go of it: the answer is an old one.
        registry.running.erase(found);
        found = registry.running.end();
      }
    }
    if (found != registry.running.end()) {
      query = found->second;
    } else {
      query = std::make_shared<RunningQuery>();
      query->deadline = std::chrono::steady_clock::now() + deadline;
      query->warned = warned;
      registry.jobs.push_back(Job{key, path, CurrentQuery(), query});
      if (registry.idle >= registry.jobs.size()) {
        registry.work.notify_one();
      } else {
        try {
          std::thread(Worker).detach();
        } catch (const std::system_error&) {
          registry.jobs.pop_back();
          return nullptr;
        }
      }
      registry.running.emplace(key, query);
      return query;
    }
  }
  if (warned) {
    std::lock_guard<std::mutex> lock(query->mutex);
    query->warned = true;
  }
  return query;
}

// The answer of a query that has answered; the caller holds its mutex.
CapacityAnswer AnswerOf(const RunningQuery& query) {
  CapacityAnswer answer;
  if (query.error != 0) {
    answer.error = query.error;
    return answer;
  }
  answer.status = CapacityAnswer::Status::ANSWERED;
  answer.record = query.record;
  return answer;
}

// Waits for the query within the deadline and never past the query's own.
CapacityAnswer WaitFor(RunningQuery& query, const std::string& path, std::chrono::milliseconds deadline) {
  const SteadyTime until = std::min(std::chrono::steady_clock::now() + deadline, query.deadline);
  std::unique_lock<std::mutex> lock(query.mutex);
  if (query.answered.wait_until(lock, until, [&query] { return query.done; })) {
    return AnswerOf(query);
  }
  CapacityAnswer answer;
  answer.status = CapacityAnswer::Status::LATE;
  // Callers that waited together: only the first one warns.
  if (query.warned) {
    return answer;
  }
  query.warned = true;
  lock.unlock();
  Common::Logging::Log::Get()(Common::Logging::warning)
      << "Unable to retrieve disk space stats for " << path << " within " << deadline.count()
      << " ms. It is skipped until its query returns.";
  return answer;
}

}  // namespace

CapacityQueries::CapacityQueries(std::chrono::milliseconds deadline) : m_deadline(deadline) {}

CapacityQueries::~CapacityQueries() = default;

void CapacityQueries::BeginCycle() {
  m_given.clear();
}

CapacityAnswer CapacityQueries::Ask(const std::string& device, const std::string& path,
                                    std::optional<std::uint64_t> mountId) {
  const std::string key = MountKey(device, path, mountId);
  const auto given = m_given.find(key);
  if (given != m_given.end()) {
    return given->second;
  }
  CapacityAnswer answer = AskOnce(key, path);
  m_given.emplace(key, answer);
  return answer;
}

CapacityAnswer CapacityQueries::AskOnce(const std::string& key, const std::string& path) {
  // What the query kept from an earlier cycle has to give.
  std::optional<CapacityAnswer> earlier;
  bool slow = false;
  bool warned = false;
  const auto kept = m_kept.find(key);
  if (kept != m_kept.end()) {
    RunningQuery& query = *kept->second;
    std::unique_lock<std::mutex> lock(query.mutex);
    if (!query.done) {
      // One query per mount: not asked again while it runs.
      CapacityAnswer answer;
      answer.status = CapacityAnswer::Status::PENDING;
      return answer;
    }
    earlier = AnswerOf(query);
    slow = query.answeredAt > query.deadline;
    warned = query.warned;
    lock.unlock();
    m_kept.erase(kept);
  }

  if (earlier && slow) {
    // Still slow: its answer is this cycle's, and the next query runs for
    // the next cycle without anyone waiting for it.
    if (auto next = StartOrJoin(key, path, m_deadline, warned)) {
      m_kept.emplace(key, std::move(next));
    }
    return *earlier;
  }

  const auto query = StartOrJoin(key, path, m_deadline, false);
  if (!query) {
    // No thread to spare: the mount is skipped like a failed query.
    CapacityAnswer answer;
    answer.error = EAGAIN;
    return earlier ? *earlier : answer;
  }
  CapacityAnswer answer = WaitFor(*query, path, m_deadline);
  if (answer.status == CapacityAnswer::Status::LATE) {
    m_kept.emplace(key, query);
    if (earlier) {
      // Quick last time, late now: the answer from then is still one cycle
      // old.
      return *earlier;
    }
  }
  return answer;
}

void CapacityQueries::EndCycle(bool tableRead) {
  if (tableRead) {
    for (auto it = m_kept.begin(); it != m_kept.end();) {
      it = m_given.count(it->first) == 0 ? m_kept.erase(it) : std::next(it);
    }
  }
  m_given.clear();
}

CapacityAnswer AskCapacity(CapacityQueries& queries, const System::Proc::MountIdentities& identities,
                           const std::string& prefix, const std::string& device, const std::string& directory) {
  const std::string path = prefix + directory;
  if (const auto* key = identities.KeyOf(directory)) {
    return queries.Ask(key->device, path, key->mountId);
  }
  return queries.Ask(device, path, std::nullopt);
}

std::size_t RunningCapacityQueryCount() {
  Registry& registry = Queries();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.running.size();
}

void SetFileSystemCapacityFunction(FileSystemCapacityFunction function) {
  std::lock_guard<std::mutex> lock(QueryMutex());
  Query() = function ? std::move(function) : FileSystemCapacityFunction(&SystemStatVfs);
}

}  // namespace System::Utility
