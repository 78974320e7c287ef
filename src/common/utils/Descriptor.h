#pragma once

#include <unistd.h>

namespace Common::Utils {

// An open file descriptor, closed with the object on every way out, an
// exception included. -1 (the default) holds nothing.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(Descriptor&& other) noexcept : m_fd(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      m_fd = other.Release();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  // Hands the descriptor over; the object holds nothing then.
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  void Close() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }

  int m_fd = -1;
};

}  // namespace Common::Utils
