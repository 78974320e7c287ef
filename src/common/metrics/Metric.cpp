#include "common/metrics/Metric.h"

#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/metrics/JsonKey.h"

namespace Common::Metrics {

std::string Metric::GetValueAsString() const {
  if (const auto* text = std::get_if<std::string>(&m_value)) {
    return *text;
  }
  std::ostringstream out;
  std::visit([&out](const auto& value) { out << value; }, m_value);
  return out.str();
}

void Metric::Serialize(nlohmann::json& object) const {
  Detail::SetKey(object, "metricName", m_name);
  // Each alternative keeps its own JSON number kind so that the text is
  // byte-for-byte stable: unsigned stays unsigned, a double always shows as a
  // floating-point number.
  switch (m_value.index()) {
    case 0:
      throw std::runtime_error("Metrics should not be strings.");
    case 1:
      Detail::SetKey(object, "value", std::get<1>(m_value));
      break;
    case 2:
      Detail::SetKey(object, "value", std::get<2>(m_value));
      break;
    case 3:
      Detail::SetKey(object, "value", std::get<3>(m_value));
      break;
    case 4:
      Detail::SetKey(object, "value", std::get<4>(m_value));
      break;
    case 5:
      Detail::SetKey(object, "value", std::get<5>(m_value));
      break;
    default:
      // Only a variant left valueless by a failed assignment gets here.
      throw std::runtime_error("Attempt to serialize unknown metric value type");
  }
}

}  // namespace Common::Metrics
