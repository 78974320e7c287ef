#pragma once

// Lenient member readers for the JSON documents of the container tools
// (kubectl's pod list, crictl's container list): a member that is missing,
// or a value that is not an object, reads as empty, so one odd entry costs
// only its own fields. Included only by the units that parse those documents.

#include <string>

#include <nlohmann/json.hpp>

namespace System::Pod::Json {

// True when the value is an object holding the key.
inline bool Has(const nlohmann::json& value, const char* key) {
  return value.is_object() && value.contains(key);
}

// The member's text when the value is an object holding the key; a member
// that is not a JSON string raises the library's type error, which ends the
// document.
inline std::string getStringFromJsonObject(const nlohmann::json& value, const char* key) {
  if (!Has(value, key)) {
    return {};
  }
  return value.at(key).get<std::string>();
}

// The elements of a list member; anything but an array has none.
inline const nlohmann::json& Elements(const nlohmann::json& value, const char* key) {
  static const nlohmann::json NONE = nlohmann::json::array();
  if (!Has(value, key)) {
    return NONE;
  }
  const nlohmann::json& list = value.at(key);
  return list.is_array() ? list : NONE;
}

}  // namespace System::Pod::Json
