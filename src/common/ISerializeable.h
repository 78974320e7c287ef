#pragma once

#include <nlohmann/json_fwd.hpp>

namespace Common {

// Something that writes itself as JSON objects, one per message, appended to
// the list it is given (the heartbeat record, the metric groups).
class ISerializeable {
 public:
  virtual ~ISerializeable() = default;
  virtual void Serialize(nlohmann::json& messages) const = 0;
};

}  // namespace Common
