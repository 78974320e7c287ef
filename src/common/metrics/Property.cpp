/*
 * Writes a property's name and value into a JSON object.
 */
#include "common/metrics/Property.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "common/logging/Log.h"
#include "common/metrics/JsonKey.h"

namespace Common::Metrics {

void Property::Serialize(nlohmann::json& object) const {
  // A failure is logged with both texts and rethrown unchanged. A name written before the failure
  // stays in the object.
  try {
    Detail::SetKey(object, "property_name", m_name);
    Detail::SetKey(object, "property_value", m_value);
  } catch (const std::exception&) {
    Common::Logging::Log::Get()(Common::Logging::error)
        << "Failed to serialize property name: " << m_name << " value: " << m_value;
    throw;
  }
}

}  // namespace Common::Metrics
