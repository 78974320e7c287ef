#pragma once

#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace Common::Utils {

// A pointer that never holds null: construction from null throws, and there
// is no way to build or assign one from nullptr.
template <typename T>
class not_null {
  static_assert(std::is_pointer_v<T> || std::is_class_v<T>, "not_null wraps a pointer or a smart pointer");

 public:
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T>>>
  not_null(U&& value) : m_ptr(std::forward<U>(value)) {  // NOLINT: implicit by design
    if (m_ptr == nullptr) {
      throw std::invalid_argument("not_null constructed from a null pointer");
    }
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U, T>>>
  not_null(const not_null<U>& other) : m_ptr(other.get()) {}  // NOLINT: implicit by design

  not_null(std::nullptr_t) = delete;
  not_null& operator=(std::nullptr_t) = delete;

  const T& get() const { return m_ptr; }
  operator T() const { return m_ptr; }  // NOLINT: implicit by design
  decltype(auto) operator->() const { return get(); }
  decltype(auto) operator*() const { return *get(); }

 private:
  T m_ptr;
};

}  // namespace Common::Utils
