/*
 * Asks the EC2 instance metadata service one question per call through the shared metadata
 * endpoint settings. The three text getters use one helper, which logs a debug line on a miss and
 * returns the result string as the failed call left it. The EC2 check only asks whether the type
 * request succeeded.
 */
#include "common/EC2/InstanceMetaData.h"

#include "common/Http/Get.h"
#include "common/Http/MetadataEndpoints.h"
#include "common/logging/Log.h"

namespace Common::EC2 {

namespace {

bool Ask(const std::string& path, std::string& result) {
  const auto& endpoint = Common::Http::GetMetadataEndpoints().ec2;
  // The path sent is the API prefix plus the question, e.g. "/latest/meta-data" + "/instance-type"
  // gives "/latest/meta-data/instance-type"; the header list is empty.
  return Common::Http::GetFrom(endpoint.Target(META_DATA_API_PATH + path), endpoint.Service(), result, {}, false);
}

std::string AskOrLog(const std::string& path, const char* miss) {
  std::string result;
  if (!Ask(path, result)) {
    Common::Logging::Log::Get()(Common::Logging::debug) << miss;
  }
  return result;
}

}  // namespace

std::string InstanceMetaData::GetInstanceType() const {
  return AskOrLog(META_DATA_INSTANCE_TYPE_PATH, "EC2 instance type was not found.");
}

std::string InstanceMetaData::GetInstanceID() const {
  return AskOrLog(META_DATA_INSTANCE_ID_PATH, "EC2 instance ID was not found.");
}

std::string InstanceMetaData::GetInstanceAvailabilityZone() const {
  return AskOrLog(META_DATA_INSTANCE_AVAILABILITY_ZONE_PATH, "EC2 instance availability zone was not found.");
}

bool InstanceMetaData::GetIsEC2Instance() const {
  std::string ignored;
  return Ask(META_DATA_INSTANCE_TYPE_PATH, ignored);
}

}  // namespace Common::EC2
