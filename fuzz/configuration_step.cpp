// Fuzz target: the configuration step, from the text of the configuration
// node to the group descriptions. The text is parsed as the ZooKeeper client
// parses a node (what does not parse becomes an empty object) and applied to
// runtime tools without ZooKeeper or Kafka. The step never throws; every
// description carries the document's metric topic; no entry gives more than
// one description; and whatever parsed can be written as the step's debug
// line writes it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "common/DriverTools.h"
#include "common/utils/JsonText.h"

namespace {

// The tools with their outside calls left out: the broker list is set, the
// topics are taken as given, and the logger's threshold stays quiet.
class OfflineTools : public Common::DriverTools {
 public:
  OfflineTools() { SetKafkaConnectionString("broker:9092"); }
  void KafkaConnect() override {}
  void RegisterKafkaTopics(const std::string&, const std::string&) override {}
  void SetLogLevel(const std::string&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = FuzzSupport::Input(data, size);

  nlohmann::json document;
  try {
    document = Common::Utils::ParseJson(text);
  } catch (const nlohmann::json::parse_error&) {
    document = nlohmann::json::object();
  }
  (void)Common::Utils::DumpJson(document);

  OfflineTools tools;
  const auto descriptions = tools.UpdateForNewConfiguration(document);
  if (descriptions.empty()) {
    return 0;
  }
  const auto groups = document.find("MetricGroups");
  if (groups == document.end() || descriptions.size() > groups->size()) {
    __builtin_trap();
  }
  for (const auto& description : descriptions) {
    if (description.GetKafkaTopic() != tools.GetMetricTopic()) {
      __builtin_trap();
    }
  }
  return 0;
}
