#include "system/linux/utility/FileSystemCapacity.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/logging/Log.h"
#include "common/utils/ThreadName.h"

namespace System::Utility {

namespace {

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

// One query in flight, shared by its worker and every caller waiting for it.
struct RunningQuery {
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  // A caller's deadline passed: later callers do not wait again.
  bool late = false;
  int error = 0;
  struct statvfs record {};
};

// A query waiting for a worker.
struct Job {
  std::string path;
  FileSystemCapacityFunction function;
  std::shared_ptr<RunningQuery> query;
};

// The queries in flight, by path, and the workers that run them. A worker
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
    // Gone from the registry before the answer is published: a caller that
    // sees the answer and asks again at once starts a new query.
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.running.find(job.path);
    if (found != registry.running.end() && found->second == job.query) {
      registry.running.erase(found);
    }
  }
  {
    std::lock_guard<std::mutex> lock(job.query->mutex);
    job.query->error = error;
    job.query->record = record;
    job.query->done = true;
  }
  job.query->answered.notify_all();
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

CapacityAnswer QueryFileSystemCapacityWithin(const std::string& path, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  CapacityAnswer answer;
  std::shared_ptr<RunningQuery> query;
  {
    Registry& registry = Queries();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const auto found = registry.running.find(path);
    if (found != registry.running.end()) {
      query = found->second;
    } else {
      query = std::make_shared<RunningQuery>();
      registry.jobs.push_back(Job{path, CurrentQuery(), query});
      if (registry.idle >= registry.jobs.size()) {
        registry.work.notify_one();
      } else {
        try {
          std::thread(Worker).detach();
        } catch (const std::system_error&) {
          // No thread to spare: the mount is skipped like a failed query.
          registry.jobs.pop_back();
          answer.error = EAGAIN;
          return answer;
        }
      }
      registry.running.emplace(path, query);
    }
  }

  std::unique_lock<std::mutex> lock(query->mutex);
  if (!query->done && query->late) {
    answer.status = CapacityAnswer::Status::PENDING;
    return answer;
  }
  if (!query->answered.wait_until(lock, until, [&query] { return query->done; })) {
    // Callers that waited together: only the first one warns.
    const bool first = !query->late;
    query->late = true;
    lock.unlock();
    answer.status = CapacityAnswer::Status::LATE;
    if (!first) {
      return answer;
    }
    Common::Logging::Log::Get()(Common::Logging::warning)
        << "Unable to retrieve disk space stats for " << path << " within " << deadline.count()
        << " ms. It is skipped until its query returns.";
    return answer;
  }
  if (query->error != 0) {
    answer.error = query->error;
    return answer;
  }
  answer.status = CapacityAnswer::Status::ANSWERED;
  answer.record = query->record;
  return answer;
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
