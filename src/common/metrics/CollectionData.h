#pragma once

#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Common::Metrics {

// Header of one record: its name (the message's "groupName"), the time span
// the sample really covers and the key by which process records are ranked.
class CollectionData {
 public:
  CollectionData(std::string name, boost::posix_time::time_duration actualInterval, double sortValue)
      : m_name(std::move(name)), m_actualInterval(actualInterval), m_sortValue(sortValue) {}

  const std::string& GetName() const { return m_name; }
  void SetName(std::string name) { m_name = std::move(name); }
  const boost::posix_time::time_duration& GetActualInterval() const { return m_actualInterval; }
  double GetSortValue() const { return m_sortValue; }
  void SetSortValue(double sortValue) { m_sortValue = sortValue; }

  std::string m_name;
  boost::posix_time::time_duration m_actualInterval;
  double m_sortValue;
};

}  // namespace Common::Metrics
