#pragma once

#include <cstdint>
#include <string>

namespace Common::Math {

// Strict decimal conversion: leading white space and "+" are accepted, text
// after the digits is ignored (a unit such as " kB"); empty text, a negative
// number, no digits or a value above 2^64-1 throw std::runtime_error.
std::uint64_t StringToUint64(const std::string& text);

}  // namespace Common::Math
