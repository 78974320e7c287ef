#pragma once

#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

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

// Runs `body` in a child process as nobody and returns the text it returned,
// or nothing when the child could not drop root, threw or did not end
// normally: for checks whose evidence is gathered in the child and asserted
// by the test. The text is read while the child runs, so it may be long.
inline std::optional<std::string> OutputAsNobody(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    int status = 1;
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      try {
        const std::string text = body();
        status = 0;
        for (std::size_t written = 0; written < text.size();) {
          const ssize_t n = ::write(pipeFds[1], text.data() + written, text.size() - written);
          if (n <= 0) {
            status = 3;
            break;
          }
          written += static_cast<std::size_t>(n);
        }
      } catch (const std::exception& e) {
        std::cerr << "child failed: " << e.what() << std::endl;
        status = 99;
      }
    }
    std::cerr.flush();
    ::_exit(status);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

}  // namespace TestSupport
