#include "system/linux/utility/FileSystemCapacity.h"

#include <cerrno>
#include <condition_variable>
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

// The queries in flight, by path. Never destroyed: a worker stuck in the
// kernel may return while the process is ending, after static objects are
// gone, and must still find this.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<RunningQuery>> running;
};

Registry& Queries() {
  static auto* registry = new Registry;
  return *registry;
}

void Forget(const std::string& path, const std::shared_ptr<RunningQuery>& query) {
  Registry& registry = Queries();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto found = registry.running.find(path);
  if (found != registry.running.end() && found->second == query) {
    registry.running.erase(found);
  }
}

// Runs detached; touches only what it owns and the never-destroyed registry.
void Worker(std::string path, FileSystemCapacityFunction function, std::shared_ptr<RunningQuery> query) {
  Common::Utils::NameThisThread("darnu-statvfs");
  struct statvfs record {};
  int error = EIO;
  try {
    error = function(path, record);
  } catch (...) {
    // A replacement that throws counts as a failed query.
  }
  // Gone from the registry before the answer is published: a caller that
  // sees the answer and asks again at once starts a new query.
  Forget(path, query);
  {
    std::lock_guard<std::mutex> lock(query->mutex);
    query->error = error;
    query->record = record;
    query->done = true;
  }
  query->answered.notify_all();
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
      try {
        std::thread(Worker, path, CurrentQuery(), query).detach();
      } catch (const std::system_error&) {
        // No thread to spare: the mount is skipped like a failed query.
        answer.error = EAGAIN;
        return answer;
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
