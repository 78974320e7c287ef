#include "common/Config/KafkaConfigFile.h"

#include "common/Config/PropertyFile.h"

namespace Common::Config {

KafkaConfigFile::KafkaConfigFile(std::string fileName) : m_fileName(std::move(fileName)) {}

// kafka.properties: property lines (see PropertyFile.h) ended by a line feed
// only; keys and values unchanged, every line an option, repeated keys kept.
void KafkaConfigFile::ReadFile() {
  bool hasLogConnectionClose = false;
  if (const auto text = ReadPropertyFile(m_fileName)) {
    for (auto& option : ParseProperties(*text, "\n")) {
      hasLogConnectionClose = hasLogConnectionClose || option.first == KAFKA_LOG_CONNECTION_CLOSE_KEY;
      m_kafkaOptions.push_back(std::move(option));
    }
  }
  if (!hasLogConnectionClose) {
    m_kafkaOptions.emplace_back(KAFKA_LOG_CONNECTION_CLOSE_KEY, KAFKA_LOG_CONNECTION_CLOSE_DEFAULT);
  }
}

}  // namespace Common::Config
