#include "common/ZooKeeper/Client.h"

#include <zookeeper/zookeeper.h>

#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/Container/SplitString.h"
#include "common/logging/Log.h"
#include "common/utils/Clock.h"
#include "common/utils/HourlyGate.h"

namespace Common::ZooKeeper {

namespace {

using Common::Logging::Log;
namespace pt = boost::posix_time;

constexpr const char* SHUTDOWN_MESSAGE = "Received service shutdown interrupt: signaling shutdown.";

pt::ptime WholeSeconds(const pt::ptime& time) {
  return pt::ptime(time.date(), pt::seconds(time.time_of_day().total_seconds()));
}

}  // namespace

void Client::HandleCloser::operator()(_zhandle* handle) const {
  if (handle == nullptr) {
    return;
  }
  const int rc = zookeeper_close(handle);
  if (rc != ZOK) {
    try {
      Log::Get()(Logging::debug) << "Closing the zookeeper session returned error " << rc << ".";
    } catch (...) {
      // Called from destructors: a failed log line must not end the process.
    }
  }
}

Client::Client(const std::string& connectionString, const std::string& guid, const std::string& masterZNode,
               const std::atomic<bool>* interrupt, ClientTimings timings)
    : m_connectionString(connectionString),
      m_guid(guid),
      m_masterZNode(masterZNode),
      m_interrupt(interrupt),
      m_timings(timings) {}

Client::Client(const std::string& connectionString, const std::string& guid, const std::atomic<bool>* interrupt,
               ClientTimings timings)
    : Client(connectionString, guid, ZOOKEEPER_MASTER_NODE, interrupt, timings) {}

Client::~Client() {
  Close();
}

Client::HandlePtr Client::SwapHandle(HandlePtr handle) {
  std::lock_guard<std::mutex> lock(m_handleMutex);
  std::swap(m_zhandle, handle);
  return handle;
}

void Client::Dispose(HandlePtr handle) {
  if (!handle) {
    return;
  }
  // A handler may still be working with this handle (the watcher on the
  // library's completion thread, or Open's initial reads). Waiting for the
  // callback mutex once lets it finish; any later event of the handle finds
  // it no longer kept. zookeeper_close joins the library's threads, so it
  // must not run under the mutex those threads may be waiting for.
  { std::lock_guard<std::mutex> barrier(m_callbackMutex); }
  handle.reset();
}

bool Client::IsKept(const _zhandle* handle) const {
  std::lock_guard<std::mutex> lock(m_handleMutex);
  return handle != nullptr && m_zhandle.get() == handle;
}

void Client::Close() {
  Dispose(SwapHandle(nullptr));
}

bool Client::Connected() const {
  std::lock_guard<std::mutex> lock(m_handleMutex);
  return m_zhandle && zoo_state(m_zhandle.get()) == ZOO_CONNECTED_STATE;
}

bool Client::Interrupted() const {
  return m_interrupt != nullptr && m_interrupt->load();
}

std::string Client::GetConfigName() const {
  std::lock_guard<std::mutex> lock(m_callbackMutex);
  const auto slash = m_currentConfigPath.rfind('/');
  return slash == std::string::npos ? m_currentConfigPath : m_currentConfigPath.substr(slash + 1);
}

std::string Client::GetKafkaConnectionString() const {
  std::lock_guard<std::mutex> lock(m_callbackMutex);
  return m_kafkaConnectionString;
}

nlohmann::json Client::GetConfig() const {
  std::lock_guard<std::mutex> lock(m_callbackMutex);
  return m_currentConfig;
}

std::map<std::string, std::string> Client::getValidatedZkHosts() const {
  std::map<std::string, std::string> hosts;
  for (const auto& piece : Container::SplitString(m_connectionString, ",")) {
    const std::string entry(piece.data(), piece.size());
    const auto colon = entry.rfind(':');
    if (colon == std::string::npos) {
      Log::Get()(Logging::warning) << "Invalid zookeeper host " << entry;
      continue;
    }
    hosts.emplace(entry.substr(0, colon), entry.substr(colon + 1));
  }
  return hosts;
}

std::string Client::JoinHosts(const std::map<std::string, std::string>& hosts) {
  std::string joined;
  for (const auto& [host, port] : hosts) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += host + ":" + port;
  }
  return joined;
}

bool Client::isZkHostsExist(const std::map<std::string, std::string>& hosts, bool printMessages) const {
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  for (const auto& [host, port] : hosts) {
    try {
      boost::system::error_code error;
      const auto results = resolver.resolve(host, port, error);
      if (error) {
        if (printMessages) {
          Log::Get()(Logging::warning) << "Unable to resolve zookeeper host " << host << ":" << port;
        }
        continue;
      }
      if (!results.empty()) {
        return true;
      }
      if (printMessages) {
        Log::Get()(Logging::warning) << "Unable to resolve zookeeper host " << m_connectionString;
      }
    } catch (const std::exception&) {
      if (printMessages) {
        Log::Get()(Logging::warning) << "Unable to resolve zookeeper host " << host << ":" << port;
      }
    }
  }
  return false;
}

bool Client::SleepWithInterruptCheck(std::chrono::milliseconds duration) const {
  if (!Utils::Clock::InterruptibleSleep(duration, m_interrupt)) {
    Log::Get()(Logging::info) << SHUTDOWN_MESSAGE;
    return false;
  }
  return true;
}

void Client::Open() {
  std::unique_lock<std::mutex> openLock(m_openMutex, std::try_to_lock);
  if (!openLock.owns_lock()) {
    // Another thread is opening: what it opens serves this caller as well.
    openLock.lock();
    if (Connected()) {
      return;
    }
  }
  OpenLocked();
}

void Client::OpenLocked() {
  Dispose(SwapHandle(nullptr));

  // One gate per call of Open: the first failure of every call is reported,
  // repeats at most once per UTC hour.
  Utils::HourlyGate gate;
  const std::string root = m_masterZNode;
  const std::string requiredNodes[] = {root, root + ZOOKEEPER_KAFKA_NODE, root + ZOOKEEPER_COLLECTOR_NODE,
                                       root + ZOOKEEPER_CONFIG_NODE};
  for (;;) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    const pt::ptime deadline = WholeSeconds(Utils::Clock::UtcNow()) + pt::seconds(m_timings.connectionTimeout.count());
    const std::int64_t attemptHour = Utils::HourlyGate::HourOf(deadline);

    const auto hosts = getValidatedZkHosts();
    HandlePtr attempt;
    bool connected = false;
    if (isZkHostsExist(hosts, attemptHour != gate.RememberedHour())) {
      // Only the entries that passed validation reach the library: it
      // refuses a whole connection string for one malformed entry.
      attempt.reset(zookeeper_init(JoinHosts(hosts).c_str(), &Client::watcher, SESSION_TIMEOUT_MS, nullptr, this, 0));
      // A null handle is an attempt that failed; it is never used.
      while (attempt) {
        connected = zoo_state(attempt.get()) == ZOO_CONNECTED_STATE;
        if (connected || WholeSeconds(Utils::Clock::UtcNow()) >= deadline || Interrupted()) {
          break;
        }
        std::this_thread::sleep_for(MAX_THREAD_SLEEP_TIME);
      }
    }

    if (Interrupted()) {
      attempt.reset();
      Log::Get()(Logging::info) << SHUTDOWN_MESSAGE << "\n";
      return;
    }

    if (connected) {
      bool allExist = true;
      for (const auto& node : requiredNodes) {
        if (zoo_exists(attempt.get(), node.c_str(), SET_WATCH_FALSE, nullptr) != ZOK) {
          allExist = false;
        }
      }
      if (!allExist) {
        if (gate.Pass(deadline)) {
          Log::Get()(Logging::warning) << root << ", " << root << ZOOKEEPER_COLLECTOR_NODE << ", and " << root
                                       << ZOOKEEPER_CONFIG_NODE
                                       << " must exist in zookeeper for collector to run. Will Retry...";
        }
        attempt.reset();
        if (!SleepWithInterruptCheck(m_timings.missingNodePause)) {
          return;
        }
        continue;
      }

      HandlePtr previous;
      {
        // Published and read under the callback mutex: an event of the new
        // session waits until the initial reads are done, and a Close from
        // another thread waits before closing the handle they use.
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        _zhandle* zh = attempt.get();
        previous = SwapHandle(std::move(attempt));
        HandleKafkaNodeChange(zh, ReadCause::Open);
        HandleCollectorNodeWatched(zh);
      }
      Dispose(std::move(previous));
      NotifyChangeWakeup();
      return;
    }

    if (gate.Pass(deadline)) {
      Log::Get()(Logging::warning) << "Unable to connect to Zookeeper at (" << m_connectionString << ") will retry...";
    }
    attempt.reset();
    Utils::Clock::InterruptibleSleep(m_timings.retryPause, nullptr);
  }
}

}  // namespace Common::ZooKeeper
