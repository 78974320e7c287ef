#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/Plugin/IdentifierManager.h"

namespace Common::Plugin {

// Turns one cycle's valid plug-in messages into metric messages: stamps the
// group's interval, publishes a message with an "identifier" under that
// identifier's GUID, turns a "resource" into a property and a per-resource
// record name, adds summary and properties records, and sets "new_data".
// Used by one plug-in group's collect task only.
class MessageConverter {
 public:
  // The identifier cache and its schema under the configuration directory.
  explicit MessageConverter(boost::posix_time::time_duration collectionInterval);
  MessageConverter(boost::posix_time::time_duration collectionInterval, const std::string& cacheFilename,
                   const std::string& schemaFilename);

  // Rewrites the list in place: the converted messages in their order, then
  // the added records in the order they were made.
  void convertMessages(std::vector<nlohmann::json>& messages);
  // True the first time the key is seen and whenever the message's set of
  // metric names differs from the one last seen with the key.
  bool hasNewData(const std::string& newDataKey, const nlohmann::json& message);

 private:
  boost::posix_time::time_duration m_collectionInterval;
  IdentifierManager m_identifierManager;
  std::map<std::string, std::set<std::string>> m_metricNameMap;
  std::map<std::string, bool> m_firstIntervalMessageMap;
};

}  // namespace Common::Plugin
