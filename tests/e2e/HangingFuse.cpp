// darnu-hanging-fuse [--slow=MS] MOUNTPOINT... -- COMMAND [ARGUMENT...]
//
// Runs COMMAND with a file system at each MOUNTPOINT (a directory, or a file
// whose opening then hangs) that never answers: a FUSE file system whose
// server answers the kernel's FUSE_INIT and then reads every request without
// ever replying, like a daemon that hung. statfs, lookups, opens and
// everything else on it wait for good: once the server has read a request,
// not even a fatal signal ends the wait, only the end of the connection.
//
// A MOUNTPOINT after --slow=MS gets a slow file system instead, like one on
// a loaded server: statfs answers MS milliseconds after it was asked (a small
// file system of 1,000 blocks of 4 KiB, half of them free), every other
// request fails at once with ENOSYS.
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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

using Clock = std::chrono::steady_clock;

// A request of a slow file system waiting for its answer.
struct Due {
  Clock::time_point at;
  int device;
  std::uint64_t unique;
};

struct Device {
  int fd;
  // Zero: never answers.
  std::chrono::milliseconds delay;
};

template <typename Body>
bool Reply(int device, std::uint64_t unique, int error, const Body* body) {
  struct {
    fuse_out_header header;
    Body body;
  } reply{};
  reply.header.len = sizeof(fuse_out_header) + (body != nullptr ? sizeof(Body) : 0);
  reply.header.error = error;
  reply.header.unique = unique;
  if (body != nullptr) {
    reply.body = *body;
  }
  return WriteAll(device, &reply, reply.header.len);
}

// Answers FUSE_INIT on one device, then reads requests: a hung file system
// drops them, a slow one answers statfs when due and the rest at once.
// False once the device is gone.
bool Take(const Device& device, std::vector<char>& buffer, std::vector<Due>& due) {
  const ssize_t got = ::read(device.fd, buffer.data(), buffer.size());
  if (got < 0) {
    return errno == EINTR || errno == EAGAIN || errno == ENOENT;
  }
  if (static_cast<std::size_t>(got) < sizeof(fuse_in_header)) {
    return true;
  }
  fuse_in_header in{};
  std::memcpy(&in, buffer.data(), sizeof(in));
  if (in.opcode != FUSE_INIT) {
    if (device.delay.count() == 0) {
      // Never answered.
      return true;
    }
    if (in.opcode == FUSE_STATFS) {
      due.push_back({Clock::now() + device.delay, device.fd, in.unique});
      return true;
    }
    // Requests that expect no answer.
    if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT) {
      return true;
    }
    return Reply<int>(device.fd, in.unique, -ENOSYS, nullptr);
  }
  fuse_init_in init{};
  std::memcpy(&init, buffer.data() + sizeof(in), std::min(sizeof(init), static_cast<std::size_t>(got) - sizeof(in)));
  fuse_init_out body{};
  body.major = FUSE_KERNEL_VERSION;
  body.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
  body.max_readahead = init.max_readahead;
  body.max_write = 4096;
  return Reply(device.fd, in.unique, 0, &body);
}

// Answers the statfs requests whose time has come; the milliseconds until
// the next one (-1: none).
int AnswerDue(std::vector<Due>& due) {
  const auto now = Clock::now();
  fuse_statfs_out statfs{};
  statfs.st.bsize = 4096;
  statfs.st.frsize = 4096;
  statfs.st.blocks = 1000;
  statfs.st.bfree = 500;
  statfs.st.bavail = 500;
  statfs.st.files = 100;
  statfs.st.ffree = 50;
  statfs.st.namelen = 255;
  int wait = -1;
  for (auto it = due.begin(); it != due.end();) {
    if (it->at <= now) {
      Reply(it->device, it->unique, 0, &statfs);
      it = due.erase(it);
      continue;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->at - now).count();
    wait = wait < 0 ? static_cast<int>(left) : std::min(wait, static_cast<int>(left));
    ++it;
  }
  return wait;
}

// Serves every device until one is gone or the parent (the command) has
// ended.
[[noreturn]] void Serve(const std::vector<Device>& devices, int parentGone) {
  // Large enough for any request the kernel may send before and after INIT.
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
  std::vector<pollfd> fds;
  for (const Device& device : devices) {
    fds.push_back({device.fd, POLLIN, 0});
  }
  fds.push_back({parentGone, POLLIN, 0});
  std::vector<Due> due;
  for (bool serving = true; serving;) {
    if (::poll(fds.data(), fds.size(), AnswerDue(due)) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds.back().revents != 0) {
      break;
    }
    for (std::size_t i = 0; serving && i < devices.size(); ++i) {
      if (fds[i].revents != 0) {
        serving = Take(devices[i], buffer, due);
      }
    }
  }
  // The last descriptors of the devices: the connections are aborted.
  for (const Device& device : devices) {
    ::close(device.fd);
  }
  ::_exit(0);
}

}  // namespace

int main(int argc, char* argv[]) {
  int separator = 1;
  while (separator < argc && std::strcmp(argv[separator], "--") != 0) {
    ++separator;
  }
  if (separator < 2 || separator + 1 >= argc) {
    std::fprintf(stderr, "usage: darnu-hanging-fuse [--slow=MS] MOUNTPOINT... -- COMMAND [ARGUMENT...]\n");
    return 125;
  }

  if (::unshare(CLONE_NEWNS) != 0) {
    return Fail("unshare");
  }
  // Nothing mounted from here on propagates back to the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail("making / private");
  }
  std::vector<Device> devices;
  std::chrono::milliseconds delay{0};
  for (int i = 1; i < separator; ++i) {
    static constexpr const char SLOW[] = "--slow=";
    if (std::strncmp(argv[i], SLOW, sizeof(SLOW) - 1) == 0) {
      delay = std::chrono::milliseconds(std::atol(argv[i] + sizeof(SLOW) - 1));
      continue;
    }
    struct stat target {};
    if (::stat(argv[i], &target) != 0) {
      return Fail(argv[i]);
    }
    const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
      return Fail("/dev/fuse");
    }
    devices.push_back({device, delay});
    delay = std::chrono::milliseconds(0);
    const std::string options = "fd=" + std::to_string(device) +
                                (S_ISDIR(target.st_mode) ? ",rootmode=40000" : ",rootmode=100000") +
                                ",user_id=0,group_id=0";
    if (::mount("darnu-hang", argv[i], "fuse.darnu-hang", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return Fail("mount");
    }
  }

  // The command holds the write end (not closed on exec) for its whole life;
  // the server sees the pipe end when the command's process is gone. The
  // server also ends when the thread that runs the command's main function
  // ends (PR_SET_PDEATHSIG): threads of the command stuck on these file
  // systems keep its process, and the pipe, alive until the connections end.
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
    if (::getppid() == 1) {
      // The parent ended before the request took effect.
      ::_exit(0);
    }
    Serve(devices, lifeline[0]);
  }
  ::close(lifeline[0]);
  for (const Device& device : devices) {
    ::close(device.fd);
  }
  ::execvp(argv[separator + 1], argv + separator + 1);
  return Fail("exec");
}
