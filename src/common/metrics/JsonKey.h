#pragma once

#include <utility>

#include <nlohmann/json.hpp>

namespace Common::Metrics::Detail {

// Sets one key of a JSON object, as object[key] = value does. Records are
// written key by key in sorted order into fresh objects, so the usual case
// appends at the end of the map without searching it; serialising whole
// groups is dominated by this.
template <typename Value>
void SetKey(nlohmann::json& object, const char* key, Value&& value) {
  if (object.is_object()) {
    auto& fields = object.get_ref<nlohmann::json::object_t&>();
    if (fields.empty() || fields.rbegin()->first < key) {
      fields.emplace_hint(fields.end(), key, std::forward<Value>(value));
      return;
    }
  }
  object[key] = std::forward<Value>(value);
}

}  // namespace Common::Metrics::Detail
