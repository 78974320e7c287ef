#include "common/Math/Math.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Common::Math {

std::uint64_t StringToUint64(const std::string& text) {
  if (text.empty()) {
    throw std::runtime_error("Failed to convert empty string value to unsigned 64-bit integer.");
  }
  // strtoull accepts a minus sign after leading white space and wraps the
  // value around, so " -5" would become 18446744073709551611: refuse a minus
  // sign wherever the number starts.
  std::size_t start = 0;
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) {
    ++start;
  }
  if (start < text.size() && text[start] == '-') {
    throw std::runtime_error("Failed to convert negative value to unsigned 64-bit integer.");
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0) {
    const int err = errno;
    throw std::runtime_error("Failed to convert value '" + text + "' to unsigned 64-bit integer. Reason: " +
                             std::strerror(err));
  }
  if (end == text.c_str()) {
    throw std::runtime_error("Failed to convert value '" + text + "' to unsigned 64-bit integer.");
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace Common::Math
