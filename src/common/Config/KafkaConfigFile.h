#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Common::Config {

inline constexpr const char* KAFKA_PROPERTIES_FILE = "kafka.properties";
inline constexpr const char* KAFKA_LOG_CONNECTION_CLOSE_KEY = "log.connection.close";
inline constexpr const char* KAFKA_LOG_CONNECTION_CLOSE_DEFAULT = "false";

// The Kafka producer options of kafka.properties, in file order, for the Kafka
// client to apply after its own settings. Optional: a missing file gives only
// the default log.connection.close=false, and the file is never created here.
class KafkaConfigFile {
 public:
  explicit KafkaConfigFile(std::string fileName);

  // Appends the file's options and, unless the file sets log.connection.close,
  // the default. Throws when the file exists but cannot be read: running
  // without options the user set (security settings among them) would only
  // fail later and less clearly.
  void ReadFile();
  std::vector<std::pair<std::string, std::string>> GetKafkaOptions() const { return m_kafkaOptions; }

 private:
  std::string m_fileName;
  std::vector<std::pair<std::string, std::string>> m_kafkaOptions;
};

}  // namespace Common::Config
