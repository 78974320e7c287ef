// The syslog sink, checked against a /dev/log listener that exists only in a
// private mount namespace of a child process (the test machines have no
// syslog daemon, and the host's /dev must stay untouched).

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <boost/log/sources/channel_logger.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>

#include "common/logging/Log.h"

using namespace Common::Logging;

namespace {

// Checks the syslog sink by forking a child that mounts a fresh tmpfs on /dev in a private mount
// namespace and binds a datagram socket at /dev/log. The child then initialises the logger with
// only the Syslog kind and writes statements at each severity, plus channel records. It drains the
// queued datagrams and passes each one to the parent through a pipe, as a native-endian 32-bit
// length followed by the bytes. The parent reads until end of file, waits for the child, turns
// exit status 77 into a skipped test, and splits the stream back into datagrams to check their
// priorities and texts.
constexpr int CHILD_OK = 0;
constexpr int CHILD_NO_NAMESPACE = 77;

// Loops over partial writes and retries on EINTR; a write that returns zero or fails ends the loop
// with false.
bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs in the child: no gtest assertions here, only an exit status.
int SyslogChild(int out) {
  // Unsharing needs privileges; without them the parent skips the test instead of failing it.
  if (::unshare(CLONE_NEWNS) != 0) {
    return CHILD_NO_NAMESPACE;
  }
  // All mounts are made private first, so the tmpfs mounted next does not propagate back to the
  // host's /dev.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return 10;
  }
  // The new tmpfs hides the real /dev in this namespace only. Exit codes 10 to 14 tell the parent
  // which step failed.
  if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    return 11;
  }
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, "/dev/log");
  // bind creates the socket file /dev/log, which is where the syslog client sends its datagrams.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return 12;
  }

  Log& log = Log::Get();
  try {
    // Threshold fine: fine and debug lines pass the logger but not the sink.
    log.Initialize({LoggingSubsystemType::Syslog}, fine);
  } catch (...) {
    return 13;
  }
  log(fine) << "fine line";
  log(debug) << "debug line";
  log(info) << "info line";
  log(warning) << "warning line";
  log(error) << "error line";
  log(fatal) << "fatal line";
  boost::log::sources::severity_channel_logger<SeverityLevels, std::string> cache(boost::log::keywords::channel =
                                                                                      "MessageCache");
  BOOST_LOG_SEV(cache, error) << "message cache record";
  boost::log::sources::channel_logger<std::string> noSeverity(boost::log::keywords::channel = "Other");
  BOOST_LOG(noSeverity) << "record without severity";
  log(info) << "last line";

  // syslog() has sent each datagram before it returned.
  char buffer[4096];
  for (;;) {
    // MSG_DONTWAIT makes recv fail at the first empty queue, which ends the loop. A datagram
    // longer than the buffer is cut to 4096 bytes.
    const ssize_t n = ::recv(listener, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      break;
    }
    // The length goes first so the parent can cut the byte stream back into datagrams.
    const auto size = static_cast<std::uint32_t>(n);
    if (!WriteAll(out, &size, sizeof(size)) || !WriteAll(out, buffer, size)) {
      return 14;
    }
  }
  return CHILD_OK;
}

}  // namespace

TEST(LogSyslog, InfoAndAboveArriveWithFacilityUserAndTheirPriority) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never returns into gtest or runs the parent's cleanup.
  if (child == 0) {
    ::close(pipeFds[0]);
    ::_exit(SyslogChild(pipeFds[1]));
  }
  ::close(pipeFds[1]);

  std::string received;
  char chunk[4096];
  // End of file arrives only after the child exits and its write end closes. The parent must close
  // its own copy of the write end first, or read would never return 0.
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    received.append(chunk, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == CHILD_NO_NAMESPACE) {
    GTEST_SKIP() << "no private mount namespace allowed here";
  }
  ASSERT_EQ(WEXITSTATUS(status), CHILD_OK);

  std::vector<std::string> datagrams;
  // A trailing piece shorter than a length word is ignored, and substr clamps a length that runs
  // past the end.
  for (size_t pos = 0; pos + sizeof(std::uint32_t) <= received.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, received.data() + pos, sizeof(size));
    pos += sizeof(size);
    datagrams.push_back(received.substr(pos, size));
    pos += size;
  }

  // Priority = facility user (1) * 8 + level: info 6, warning 4, error 3, critical 2.
  struct Expected {
    const char* priority;
    const char* line;
  };
  const Expected expected[] = {
      {"<14>", "] Info: info line"},   {"<12>", "] Warning: warning line"}, {"<11>", "] Error: error line"},
      {"<10>", "] Fatal: fatal line"}, {"<14>", "] Info: last line"},
  };
  ASSERT_EQ(datagrams.size(), std::size(expected)) << "fine, debug, message cache and severity-less records "
                                                      "must not be sent";
  for (size_t i = 0; i < datagrams.size(); ++i) {
    // rfind starting at position 0 can only match at the start, so this checks that the datagram
    // begins with the priority.
    EXPECT_EQ(datagrams[i].rfind(expected[i].priority, 0), 0u) << datagrams[i];
    EXPECT_NE(datagrams[i].find(expected[i].line), std::string::npos) << datagrams[i];
    EXPECT_NE(datagrams[i].find(": ["), std::string::npos) << "the record carries the whole line: " << datagrams[i];
  }
}
