#pragma once

#include <string>

namespace Common::Utils {

// RFC 4122 GUIDs in their 36-character lower-case dashed text form.

// A new random (version 4) GUID from the kernel's random source; throws the
// UUID library's entropy error (a std::runtime_error) when that source fails.
std::string GetGuidVersion4();

// A name-based (version 5, SHA-1) GUID: the same namespace text and identifier
// always give the same GUID. An empty namespace text means the DNS namespace;
// any other text becomes the namespace GUID made of the first 16 bytes of its
// SHA-1 digest.
std::string GetGuidVersion5(const std::string& guidNamespace, const std::string& identifier);

// True for a GUID text given from outside: 32 hexadecimal digits in any letter
// case, dashed (8-4-4-4-12) or undashed, version digit 0 to 5 and variant
// digit 8, 9, a, b, c or d.
bool IsValidGUID(const std::string& guid_test_string);

}  // namespace Common::Utils
