/*
 * Starts and drives the outside peers that tests need: a ZooKeeper server run through a shell
 * script, a child process that speaks the Kafka protocol and takes one command a line, a ZooKeeper
 * admin client and a one-shot topic reader. Children are started with posix_spawn and no shell.
 * RunProgram collects a script's output under a deadline, and WaitOrKill makes every wait end,
 * killing the child if it must. ZooKeeperServer learns its connect string, port, pid and data
 * directory from the script's CONNECT line, and a restart reuses that port. KafkaTestBroker sends
 * commands over one socketpair end and reads answers through a buffer kept across calls; both
 * server classes stop their child in the destructor and kill it if stopping fails.
 */
#include "peers/Peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <librdkafka/rdkafkacpp.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/WaitFor.h"

// Declared so that posix_spawn can hand the test's own environment to every child.
extern char** environ;

namespace TestPeers {

namespace {

using Clock = std::chrono::steady_clock;

// A Java server starting beside builds and other tests on two busy cores
// has been seen to take more than 30 s to answer; the peers are given far
// longer than they need on an idle machine, which costs nothing when they
// come up and only delays the report when they do not. The start still
// fails well within a test's own time limit (120 s), so that it says why.
constexpr std::chrono::seconds ZK_START_TIMEOUT{90};
// 90 s + 30 s = 120 s, so the script's own start limit runs out first and the script can report
// the failure itself.
constexpr std::chrono::seconds SCRIPT_TIMEOUT{ZK_START_TIMEOUT + std::chrono::seconds(30)};
constexpr std::chrono::seconds BROKER_START_TIMEOUT{60};
constexpr std::chrono::seconds BROKER_ANSWER_TIMEOUT{30};
constexpr std::chrono::seconds REAP_TIMEOUT{5};
constexpr std::chrono::seconds ZK_ADMIN_SESSION_TIMEOUT{60};

// Must be called straight after the failing call, before anything else can change errno.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Waits up to `timeout` for the child to exit, then kills it; never throws.
int WaitOrKill(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  auto deadline = Clock::now() + timeout;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return status;
    }
    if (done < 0 && errno != EINTR) {
      return -1;
    }
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends; it is only retried when a signal
      // interrupts it.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Starts a program with an argument list (no shell). The child's standard
// input and output are `childFd` (or /dev/null for input when -1); its
// standard error is ours, so what it complains about shows in the test log.
pid_t Spawn(const std::vector<std::string>& args, int childIn, int childOut) {
  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    throw std::runtime_error("posix_spawn_file_actions_init failed");
  }
  int rc = 0;
  // dup2 onto 0 or 1 clears close-on-exec on the new descriptor, so the child keeps its ends even
  // when they were made with O_CLOEXEC.
  if (childIn >= 0) {
    rc = posix_spawn_file_actions_adddup2(&actions, childIn, STDIN_FILENO);
  } else {
    rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&actions, childOut, STDOUT_FILENO);
  }
  pid_t pid = 0;
  if (rc == 0) {
    // posix_spawn returns its error code rather than setting errno, which is why strerror(rc) is
    // used below.
    rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  }
  // Runs on both success and failure, before any throw, so the file actions never leak.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  return pid;
}

struct ScriptResult {
  int status = 0;
  std::string output;
};

// Runs a program to its end and returns its exit status and standard output.
ScriptResult RunProgram(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(Errno("pipe2"));
  }
  pid_t pid = 0;
  try {
    pid = Spawn(args, -1, fds[1]);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // The parent's copy of the write end must be closed. Otherwise read would never return 0, and
  // the loop would only end at the deadline.
  close(fds[1]);

  ScriptResult result;
  auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  while (true) {
    // Recomputed on each pass, so a poll that times out comes back here, finds left <= 0 and marks
    // the run as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      continue;
    }
    char buffer[4096];
    ssize_t got = read(fds[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // 0 means end of file: every writer has closed the pipe.
    if (got <= 0) {
      break;
    }
    result.output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  // After a timeout the child is killed at once. After end of file it gets up to SCRIPT_TIMEOUT to
  // exit on its own.
  result.status = WaitOrKill(pid, timedOut ? std::chrono::milliseconds(0) : std::chrono::milliseconds(SCRIPT_TIMEOUT));
  if (timedOut) {
    throw std::runtime_error(args[0] + " " + args[1] + " did not finish within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
  }
  return result;
}

// Finds KEY=VALUE in the script's CONNECT line. DATADIR comes last and runs
// to the end of the line, so a directory name with spaces survives.
std::string Field(const std::string& line, const std::string& key) {
  std::string marker = key + "=";
  size_t at = line.rfind(" " + marker);
  at = (at == std::string::npos) ? (line.rfind(marker, 0) == 0 ? 0 : std::string::npos) : at + 1;
  if (at == std::string::npos) {
    throw std::runtime_error("zookeeper.sh printed no " + key + ": " + line);
  }
  at += marker.size();
  if (key == "DATADIR") {
    return line.substr(at);
  }
  // For the last field with no space after it, find returns npos, and the huge length makes substr
  // run to the end.
  return line.substr(at, line.find(' ', at) - at);
}

// stoi throws when there are no digits or the value is out of range. The length check then rejects
// trailing text, so "12x" fails.
int ToInt(const std::string& text, const std::string& what) {
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) {
    throw std::runtime_error("bad " + what + " from a test peer: " + text);
  }
  return value;
}

}  // namespace

// Gives {"properties":[{"name":"kafkaConnection","value":<brokers>}]}, the data of the kafka node
// that Tree writes.
std::string KafkaNode(const std::string& brokers) {
  using nlohmann::json;
  return json{{"properties", json::array({{{"name", "kafkaConnection"}, {"value", brokers}}})}}.dump();
}

// zookeeper_init connects in the background and returns before there is a session, so the
// constructor waits up to 60 s for the connected state. The session timeout is 30000 ms.
ZkAdmin::ZkAdmin(const std::string& connect) {
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  m_zh = zookeeper_init(connect.c_str(), nullptr, 30000, nullptr, nullptr, 0);
  if (m_zh == nullptr) {
    throw std::runtime_error("zookeeper_init failed for " + connect);
  }
  if (!TestSupport::WaitFor([this] { return zoo_state(m_zh) == ZOO_CONNECTED_STATE; }, ZK_ADMIN_SESSION_TIMEOUT)) {
    // A constructor that throws gets no destructor call, so the handle is closed here.
    zookeeper_close(m_zh);
    throw std::runtime_error("no admin session with " + connect);
  }
}

ZkAdmin::~ZkAdmin() {
  zookeeper_close(m_zh);
}

// Flags 0 make a persistent node. A null acl means the open ACL. An existing node or a missing
// parent throws.
void ZkAdmin::Create(const std::string& path, const std::string& data, const ACL_vector* acl) {
  const int rc = zoo_create(m_zh, path.c_str(), data.data(), static_cast<int>(data.size()),
                            acl != nullptr ? acl : &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
  if (rc != ZOK) {
    throw std::runtime_error("create " + path + ": " + zerror(rc));
  }
}

void ZkAdmin::Set(const std::string& path, const std::string& data) {
  // Version -1 matches any version, so the write never fails on a version conflict.
  const int rc = zoo_set(m_zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  if (rc != ZOK) {
    throw std::runtime_error("set " + path + ": " + zerror(rc));
  }
}

void ZkAdmin::Delete(const std::string& path) {
  // Version -1 deletes whatever version is there; a node with children is still refused.
  const int rc = zoo_delete(m_zh, path.c_str(), -1);
  if (rc != ZOK) {
    throw std::runtime_error("delete " + path + ": " + zerror(rc));
  }
}

// zoo_multi applies both operations or neither, so the node ends up absent and no read sees the
// written data committed. With create set, the node must not exist before; without it, it must
// exist.
void ZkAdmin::WriteAndDelete(const std::string& path, const std::string& data, bool create) {
  zoo_op_t ops[2];
  if (create) {
    zoo_create_op_init(&ops[0], path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE, 0,
                       nullptr, 0);
  } else {
    zoo_set_op_init(&ops[0], path.c_str(), data.data(), static_cast<int>(data.size()), -1, nullptr);
  }
  zoo_delete_op_init(&ops[1], path.c_str(), -1);
  zoo_op_result_t results[2];
  const int rc = zoo_multi(m_zh, 2, ops, results);
  if (rc != ZOK) {
    throw std::runtime_error("write and delete " + path + ": " + zerror(rc));
  }
}

// Parents are created before children, as ZooKeeper requires. An existing root makes the first
// Create throw.
void ZkAdmin::Tree(const std::string& root, const std::string& brokers, bool withConfigs) {
  Create(root, "");
  Create(root + "/kafka", KafkaNode(brokers));
  Create(root + "/collectors", "");
  if (withConfigs) {
    Create(root + "/configs", "");
  }
}

// Needs the configs and collectors nodes, which Tree makes only when withConfigs is set. The
// collector node points at the config node's path.
void ZkAdmin::Assign(const std::string& root, const std::string& guid, const std::string& name,
                     const std::string& configuration) {
  const std::string node = root + "/configs/" + name;
  Create(node, configuration);
  Create(root + "/collectors/" + guid, nlohmann::json{{"configuration", node}}.dump());
}

// kill with signal 0 only tests that the pid exists; EPERM still counts as alive. An exited child
// that has not been reaped still answers kill, hence the /proc state check.
bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) {
    return false;
  }
  // /proc/PID/stat is "pid (comm) state ..."; comm may hold spaces and
  // parentheses, so the state is the first field after the last ')'.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  // An unreadable stat file gives empty text and counts as not alive. Example: "42 (a) b) S 1" has
  // its last ')' before " S", so paren + 2 is 'S'.
  if (paren == std::string::npos || paren + 2 >= text.size()) {
    return false;
  }
  char state = text[paren + 2];
  return state != 'Z' && state != 'X';
}

// ---------------------------------------------------------------- ZooKeeper

ZooKeeperServer::ZooKeeperServer() : m_ownsDataDir(true) {
  // Owns its data directory, so the script picks one and is told to remove it.
  Launch(false);
}

ZooKeeperServer::ZooKeeperServer(const std::filesystem::path& dataDir) : m_dataDir(dataDir) {
  Launch(false);
}

ZooKeeperServer::~ZooKeeperServer() {
  try {
    Stop();
  } catch (const std::exception&) {
    // The script's owner watcher still stops the server once we are gone.
    if (m_pid != 0) {
      kill(m_pid, SIGKILL);
    }
  }
  // A directory the caller passed in is left alone.
  if (m_ownsDataDir && !m_dataDir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_dataDir, ignored);
  }
}

// The script watches the --owner pid. On a relaunch the recorded port is passed, so connect
// strings handed out earlier still reach the server.
void ZooKeeperServer::Launch(bool again) {
  std::vector<std::string> args{"/bin/bash",
                                DARNU_ZK_SCRIPT,
                                "start",
                                "--owner",
                                std::to_string(getpid()),
                                "--timeout",
                                std::to_string(ZK_START_TIMEOUT.count())};
  if (again) {
    args.insert(args.end(), {"--port", std::to_string(m_port)});
  }
  // After the first launch m_dataDir holds the script's DATADIR, so a relaunch keeps the same
  // data.
  if (!m_dataDir.empty()) {
    args.insert(args.end(), {"--datadir", m_dataDir.string()});
  }
  if (m_ownsDataDir) {
    args.push_back("--remove-datadir");
  }
  auto start = Clock::now();
  ScriptResult result = RunProgram(args, SCRIPT_TIMEOUT);
  m_startDuration = Since(start);
  // A status of -1 from WaitOrKill also fails this test.
  if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) {
    throw std::runtime_error("ZooKeeper server did not start (zookeeper.sh status " + std::to_string(result.status) +
                             ")");
  }
  std::istringstream lines(result.output);
  std::string line;
  // Stops at the first line that starts with CONNECT=. If there is none, line keeps the last line
  // read, hence the check below.
  while (std::getline(lines, line) && line.rfind("CONNECT=", 0) != 0) {
  }
  if (line.rfind("CONNECT=", 0) != 0) {
    throw std::runtime_error("zookeeper.sh printed no CONNECT line: " + result.output);
  }
  m_connect = Field(line, "CONNECT");
  m_port = ToInt(Field(line, "PORT"), "port");
  m_pid = ToInt(Field(line, "PID"), "process id");
  // Replaces m_dataDir with the directory the script actually used.
  m_dataDir = Field(line, "DATADIR");
}

// Keeps a sliding window of the last `lines` lines. A missing log, or lines of 0, gives an empty
// string.
std::string ZooKeeperServer::LogTail(size_t lines) const {
  std::ifstream in(m_dataDir / "zookeeper.log");
  std::vector<std::string> tail;
  std::string line;
  while (std::getline(in, line)) {
    tail.push_back(line);
    if (tail.size() > lines) {
      tail.erase(tail.begin());
    }
  }
  std::string text;
  for (const auto& kept : tail) {
    text += kept + "\n";
  }
  return text;
}

// Safe to call twice. m_pid is cleared only on success, so the destructor's fallback can still
// kill the server.
void ZooKeeperServer::Stop() {
  if (m_pid == 0) {
    return;
  }
  ScriptResult result = RunProgram({"/bin/bash", DARNU_ZK_SCRIPT, "stop", std::to_string(m_pid)}, SCRIPT_TIMEOUT);
  if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) {
    throw std::runtime_error("ZooKeeper server " + std::to_string(m_pid) + " did not stop");
  }
  m_pid = 0;
}

// Does nothing while a server is recorded as running.
void ZooKeeperServer::Start() {
  if (m_pid != 0) {
    return;
  }
  Launch(true);
}

// If Stop throws, Start is never reached.
void ZooKeeperServer::Restart() {
  Stop();
  Start();
}

// -------------------------------------------------------------------- Kafka

KafkaTestBroker::KafkaTestBroker(int brokers, const std::vector<Topic>& topics) : m_brokers(brokers) {
  // Each topic goes as NAME:PARTITIONS:REPLICAS; the child checks the ranges.
  std::vector<std::string> args{DARNU_TEST_BROKER, "--brokers", std::to_string(brokers)};
  for (const auto& topic : topics) {
    args.push_back("--topic");
    args.push_back(topic.name + ":" + std::to_string(topic.partitions) + ":" + std::to_string(topic.replicas));
  }
  // One socket carries both directions, so that a send to a broker that has
  // died fails with EPIPE (MSG_NOSIGNAL) instead of killing the test.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error(Errno("socketpair"));
  }
  auto start = Clock::now();
  try {
    // The same descriptor becomes the child's standard input and output.
    m_pid = Spawn(args, fds[1], fds[1]);
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  // Once the parent's copy of the child end is gone, the child's exit shows as recv returning 0.
  close(fds[1]);
  m_toChild = fds[0];
  // Both fields name the same descriptor; Reap clears them together.
  m_fromChild = fds[0];
  try {
    std::string line = ReadLine(BROKER_START_TIMEOUT);
    // A size of 10 is "BOOTSTRAP=" with no address after it.
    if (line.rfind("BOOTSTRAP=", 0) != 0 || line.size() == 10) {
      throw std::runtime_error("darnu-test-broker printed no bootstrap line: " + line);
    }
    m_bootstrap = line.substr(10);
  } catch (...) {
    // The destructor will not run for a constructor that throws, so the child is reaped here.
    Reap();
    throw;
  }
  m_startDuration = Since(start);
}

KafkaTestBroker::~KafkaTestBroker() {
  try {
    Quit();
  } catch (const std::exception&) {
    Reap();
  }
}

// Splits the bootstrap list on commas, keeping the order the child printed.
std::vector<std::string> KafkaTestBroker::BrokerAddresses() const {
  std::vector<std::string> addresses;
  std::istringstream list(m_bootstrap);
  std::string entry;
  while (std::getline(list, entry, ',')) {
    addresses.push_back(entry);
  }
  return addresses;
}

void KafkaTestBroker::Down(int brokerId) {
  Command("down " + std::to_string(brokerId));
}

void KafkaTestBroker::Up(int brokerId) {
  Command("up " + std::to_string(brokerId));
}

void KafkaTestBroker::Rtt(int brokerId, int milliseconds) {
  Command("rtt " + std::to_string(brokerId) + " " + std::to_string(milliseconds));
}

void KafkaTestBroker::CreateTopic(const std::string& name, int partitions, int replicas) {
  Command("topic " + name + " " + std::to_string(partitions) + " " + std::to_string(replicas));
}

void KafkaTestBroker::ProduceErrors(int count, int code) {
  Command("produce-errors " + std::to_string(count) + " " + std::to_string(code));
}

void KafkaTestBroker::TopicError(const std::string& name, int code) {
  Command("topic-error " + name + " " + std::to_string(code));
}

// A failed quit is ignored, because Reap closes the socket and then waits or kills.
void KafkaTestBroker::Quit() {
  if (m_pid == 0) {
    return;
  }
  try {
    Command("quit");
  } catch (const std::exception&) {
    // Reaping below kills it if it does not go by itself.
  }
  Reap();
}

// Returns only "ok"; any other answer throws with the command and the answer.
std::string KafkaTestBroker::Command(const std::string& line) {
  if (m_pid == 0) {
    throw std::runtime_error("darnu-test-broker is not running");
  }
  // A line break would split the text into two commands and put the answers out of step.
  if (line.find('\n') != std::string::npos) {
    throw std::runtime_error("darnu-test-broker command holds a line break: " + line);
  }
  std::string text = line + "\n";
  size_t sent = 0;
  // send may write only part of the text, so the loop goes on from the offset until it is all
  // sent.
  while (sent < text.size()) {
    ssize_t n = send(m_toChild, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::runtime_error(Errno("sending to darnu-test-broker"));
    }
    sent += static_cast<size_t>(n);
  }
  std::string answer = ReadLine(BROKER_ANSWER_TIMEOUT);
  if (answer != "ok") {
    throw std::runtime_error("darnu-test-broker refused \"" + line + "\": " + answer);
  }
  return answer;
}

// Bytes after the first line break stay in m_buffer for the next call. For example, a recv that
// brings "ok\nok\n" gives "ok" now and keeps the second line. The deadline covers the whole call.
std::string KafkaTestBroker::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    size_t end = m_buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = m_buffer.substr(0, end);
      m_buffer.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      throw std::runtime_error("darnu-test-broker did not answer within " + std::to_string(timeout.count()) + " ms");
    }
    pollfd pfd{m_fromChild, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      throw std::runtime_error(Errno("poll on darnu-test-broker"));
    }
    // A timeout or EINTR loops back to check the buffer and the deadline again.
    if (ready <= 0) {
      continue;
    }
    char buffer[1024];
    ssize_t got = recv(m_fromChild, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      throw std::runtime_error("darnu-test-broker closed its output (exited?)");
    }
    m_buffer.append(buffer, static_cast<size_t>(got));
  }
}

// Closing m_toChild closes the only descriptor, so m_fromChild is reset too. The child sees end of
// input and quits; after 5 s it is killed.
void KafkaTestBroker::Reap() {
  if (m_toChild >= 0) {
    // End of input makes the program quit by itself.
    close(m_toChild);
    m_toChild = -1;
    m_fromChild = -1;
  }
  if (m_pid != 0) {
    WaitOrKill(m_pid, REAP_TIMEOUT);
    m_pid = 0;
  }
}

// ----------------------------------------------------------------- Consumer

std::vector<KafkaRecord> ConsumeRecords(const std::string& bootstrap, const std::string& topic, size_t count,
                                        std::chrono::milliseconds timeout) {
  // One deadline covers both the metadata wait and the reading.
  auto deadline = Clock::now() + timeout;
  std::string errstr;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  // Nothing is committed. Partitions are assigned directly from OFFSET_BEGINNING, so each call
  // reads from the start.
  const std::pair<const char*, const char*> settings[] = {
      {"bootstrap.servers", bootstrap.c_str()}, {"group.id", "darnu-test-reader"}, {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},    {"auto.offset.reset", "earliest"}, {"reconnect.backoff.ms", "100"},
      {"reconnect.backoff.max.ms", "1000"},
  };
  for (const auto& [name, value] : settings) {
    if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
      throw std::runtime_error(std::string("consumer option ") + name + ": " + errstr);
    }
  }
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(RdKafka::KafkaConsumer::create(conf.get(), errstr));
  if (!consumer) {
    throw std::runtime_error("cannot create a Kafka consumer: " + errstr);
  }

  // The partitions come from the cluster's metadata. All topics are asked
  // for, so that reading never auto-creates the topic it looks for.
  std::vector<RdKafka::TopicPartition*> partitions;
  while (partitions.empty()) {
    RdKafka::Metadata* raw = nullptr;
    // Each metadata request may take up to 5 s, so the deadline can be overshot by about that
    // much.
    RdKafka::ErrorCode err = consumer->metadata(true, nullptr, &raw, 5000);
    std::unique_ptr<RdKafka::Metadata> metadata(raw);
    if (err == RdKafka::ERR_NO_ERROR && metadata) {
      for (const auto* info : *metadata->topics()) {
        if (info->topic() == topic) {
          for (const auto* partition : *info->partitions()) {
            partitions.push_back(
                RdKafka::TopicPartition::create(topic, partition->id(), RdKafka::Topic::OFFSET_BEGINNING));
          }
        }
      }
    }
    if (partitions.empty()) {
      if (Clock::now() >= deadline) {
        // The consumer is closed before every throw after it is created.
        consumer->close();
        throw std::runtime_error("topic " + topic + " is unknown at " + bootstrap);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  RdKafka::ErrorCode assigned = consumer->assign(partitions);
  // The partition objects are owned here and freed straight after assign, whether it succeeded or
  // not.
  RdKafka::TopicPartition::destroy(partitions);
  if (assigned != RdKafka::ERR_NO_ERROR) {
    consumer->close();
    throw std::runtime_error("cannot assign the partitions of " + topic + ": " + RdKafka::err2str(assigned));
  }

  std::vector<KafkaRecord> records;
  // The caller's count may be the largest size_t, as in darnu-read-topic, and then only the
  // deadline ends the loop.
  while (records.size() < count && Clock::now() < deadline) {
    // The consumer's destructor waits for every message it handed out, so
    // each one is copied and released at once.
    std::unique_ptr<RdKafka::Message> message(consumer->consume(200));
    // Any message that carries an error, including the result of a consume that timed out, is
    // skipped.
    if (!message || message->err() != RdKafka::ERR_NO_ERROR) {
      continue;
    }
    KafkaRecord record;
    record.partition = message->partition();
    record.offset = message->offset();
    if (message->key() != nullptr) {
      record.key = *message->key();
    }
    // A null payload leaves the payload empty.
    if (message->payload() != nullptr) {
      record.payload.assign(static_cast<const char*>(message->payload()), message->len());
    }
    records.push_back(std::move(record));
  }
  consumer->close();
  // Records from different partitions arrive interleaved. Sorting by partition, then offset, gives
  // a fixed order and keeps each partition's own order.
  std::sort(records.begin(), records.end(), [](const KafkaRecord& a, const KafkaRecord& b) {
    return a.partition != b.partition ? a.partition < b.partition : a.offset < b.offset;
  });
  return records;
}

}  // namespace TestPeers
