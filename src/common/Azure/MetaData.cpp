/*
 * Reads virtual machine facts from the Azure metadata endpoint. Each getter sends one request for
 * its own path plus the shared query options through AskOrLog. IsAzureVirtualMachine decides by
 * whether the ID request yields any text.
 */
#include "common/Azure/MetaData.h"

#include "common/Http/Get.h"
#include "common/Http/MetadataEndpoints.h"
#include "common/logging/Log.h"

namespace Common::Azure {

namespace {

// When GetFrom reports failure, the miss text is logged at debug level and result is returned as
// it stands.
std::string AskOrLog(const std::string& path, const char* miss) {
  const auto& endpoint = Common::Http::GetMetadataEndpoints().azure;
  std::string result;
  if (!Common::Http::GetFrom(endpoint.Target(path + OPTIONS), endpoint.Service(), result, {}, true)) {
    Common::Logging::Log::Get()(Common::Logging::debug) << miss;
  }
  return result;
}

}  // namespace

std::string MetaData::GetVirtualMachineType() const {
  return AskOrLog(META_DATA_VIRTUAL_MACHINE_TYPE_PATH, "Azure virtual machine type was not found.");
}

std::string MetaData::GetVirtualMachineID() const {
  return AskOrLog(META_DATA_VIRTUAL_MACHINE_ID_PATH, "Azure virtual machine ID was not found.");
}

std::string MetaData::GetVirtualMachineLocation() const {
  return AskOrLog(META_DATA_VIRTUAL_MACHINE_LOCATION_PATH, "Azure virtual machine location was not found.");
}

bool MetaData::IsAzureVirtualMachine() const {
  return !GetVirtualMachineID().empty();
}

}  // namespace Common::Azure
