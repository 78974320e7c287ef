#pragma once

#include <exception>
#include <functional>
#include <iostream>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

// Runs `body` in a child process as the unprivileged user nobody and returns
// its exit status (0 when all its checks held): the way a test sees what a
// permission denies while the tests themselves run as root.
inline int RunAsNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      try {
        status = body();
      } catch (const std::exception& e) {
        std::cerr << "child failed: " << e.what() << std::endl;
        status = 99;
      }
    }
    std::cerr.flush();
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace TestSupport
