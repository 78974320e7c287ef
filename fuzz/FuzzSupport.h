#pragma once

// What every fuzz target does around its own oracle: quiet the logger, take
// the input as text, and run a parser that may throw only the exceptions its
// contract names.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "common/logging/Log.h"

namespace FuzzSupport {

// Parsers log every bad line at error severity; a fuzz run feeds little else,
// so only fatal messages are kept. Set once per process.
inline void QuietLogging() {
  static const bool quiet = [] {
    Common::Logging::Log::Get().SetSeverityLevel(Common::Logging::fatal);
    return true;
  }();
  (void)quiet;
}

// The logger quieted, the input as text.
inline std::string Input(const std::uint8_t* data, std::size_t size) {
  QuietLogging();
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Lines of the text as a parser splitting at "\n" may see them: one more
// than the line feeds.
inline std::size_t LineCount(const std::string& text) {
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An allowed exception that a call threw: which of the allowed types caught
// it, and its text. Two calls that fail alike compare equal.
struct Failure {
  std::type_index type;
  std::string what;
  bool operator==(const Failure&) const = default;
};

namespace Detail {

template <typename... Allowed>
struct Catching;

template <>
struct Catching<> {
  template <typename F>
  static std::optional<Failure> Call(F& call) {
    call();
    return std::nullopt;
  }
};

template <typename First, typename... Rest>
struct Catching<First, Rest...> {
  template <typename F>
  static std::optional<Failure> Call(F& call) {
    try {
      return Catching<Rest...>::Call(call);
    } catch (const First& e) {
      return Failure{std::type_index(typeid(First)), e.what()};
    }
  }
};

}  // namespace Detail

// Runs `call`; nothing when it returns, the failure when it throws one of
// `Allowed`. Any other exception escapes, and libFuzzer reports it as a
// crash: the parser broke its contract.
template <typename... Allowed, typename F>
std::optional<Failure> CallAllowing(F&& call) {
  return Detail::Catching<Allowed...>::Call(call);
}

// The errors of the standard conversions (std::stoul and its kin) that the
// process and cpuinfo parsers let through.
template <typename F>
std::optional<Failure> CallAllowingConversionErrors(F&& call) {
  return CallAllowing<std::invalid_argument, std::out_of_range>(call);
}

}  // namespace FuzzSupport
