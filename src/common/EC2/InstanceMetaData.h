#pragma once

#include <string>

namespace Common::EC2 {

inline const std::string META_DATA_API_PATH = "/latest/meta-data";
inline const std::string META_DATA_INSTANCE_TYPE_PATH = "/instance-type";
inline const std::string META_DATA_INSTANCE_ID_PATH = "/instance-id";
inline const std::string META_DATA_INSTANCE_AVAILABILITY_ZONE_PATH = "/placement/availability-zone";

// Questions to the EC2 instance metadata service, one fresh HTTP exchange
// each; nothing is kept between calls. A failed exchange gives the empty text
// (with a debug line); nothing throws. Only the plain (token-less) form of the
// service is asked.
class InstanceMetaData {
 public:
  std::string GetInstanceType() const;
  std::string GetInstanceID() const;
  std::string GetInstanceAvailabilityZone() const;
  // The type request succeeded, whatever its body.
  bool GetIsEC2Instance() const;
};

}  // namespace Common::EC2
