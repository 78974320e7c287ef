// darnu-hanging-fuse MOUNTPOINT COMMAND [ARGUMENT...]
//
// Runs COMMAND with a file system at MOUNTPOINT that never answers: a FUSE
// file system whose server answers the kernel's FUSE_INIT and then reads
// every request without ever replying, like a daemon that hung. statfs,
// lookups and everything else on it wait for good (only a fatal signal ends
// such a wait).
//
// The mount lives in a private mount namespace of its own, which COMMAND
// (exec'd in this process, so it keeps the process id its starter knows)
// shares; nothing of it reaches the rest of the machine. The server is a
// child that ends with COMMAND's process: closing the FUSE device then
// aborts the connection, so that nothing is left waiting.

#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "darnu-hanging-fuse: %s: %s\n", what, std::strerror(errno));
  return 125;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  for (;;) {
    const ssize_t written = ::write(fd, data, size);
    if (written == static_cast<ssize_t>(size)) {
      return true;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    return false;
  }
}

// Answers FUSE_INIT, then reads requests and drops them, until the device
// is gone or the parent (the command) has ended.
[[noreturn]] void Serve(int device, int parentGone) {
  // Large enough for any request the kernel may send before and after INIT.
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
  for (;;) {
    pollfd fds[2] = {{device, POLLIN, 0}, {parentGone, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[1].revents != 0) {
      break;
    }
    if (fds[0].revents == 0) {
      continue;
    }
    const ssize_t got = ::read(device, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) {
        continue;
      }
      break;
    }
    if (static_cast<std::size_t>(got) < sizeof(fuse_in_header)) {
      continue;
    }
    fuse_in_header in{};
    std::memcpy(&in, buffer.data(), sizeof(in));
    if (in.opcode != FUSE_INIT) {
      // Never answered.
      continue;
    }
    fuse_init_in init{};
    std::memcpy(&init, buffer.data() + sizeof(in), std::min(sizeof(init), static_cast<std::size_t>(got) - sizeof(in)));
    struct {
      fuse_out_header header;
      fuse_init_out body;
    } reply{};
    reply.header.len = sizeof(reply);
    reply.header.error = 0;
    reply.header.unique = in.unique;
    reply.body.major = FUSE_KERNEL_VERSION;
    reply.body.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
    reply.body.max_readahead = init.max_readahead;
    reply.body.max_write = 4096;
    if (!WriteAll(device, &reply, sizeof(reply))) {
      break;
    }
  }
  // The last descriptor of the device: the connection is aborted.
  ::close(device);
  ::_exit(0);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: darnu-hanging-fuse MOUNTPOINT COMMAND [ARGUMENT...]\n");
    return 125;
  }
  const char* mountPoint = argv[1];

  if (::unshare(CLONE_NEWNS) != 0) {
    return Fail("unshare");
  }
  // Nothing mounted from here on propagates back to the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail("making / private");
  }
  const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (device < 0) {
    return Fail("/dev/fuse");
  }
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("darnu-hang", mountPoint, "fuse.darnu-hang", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return Fail("mount");
  }

  // The command holds the write end (not closed on exec) for its whole life;
  // the server sees the pipe end when the command's process is gone.
  int lifeline[2];
  if (::pipe(lifeline) != 0) {
    return Fail("pipe");
  }
  const pid_t server = ::fork();
  if (server < 0) {
    return Fail("fork");
  }
  if (server == 0) {
    ::close(lifeline[1]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Serve(device, lifeline[0]);
  }
  ::close(lifeline[0]);
  ::close(device);
  ::execvp(argv[2], argv + 2);
  return Fail("exec");
}
