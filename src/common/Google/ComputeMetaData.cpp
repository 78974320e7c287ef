/*
 * Asks the Google Compute metadata server one question per call through a shared helper. The
 * helper sends the Metadata-Flavor header, logs a miss at the severity each getter chooses and may
 * keep only the last path segment of the answer. Type and zone answers are trimmed that way, the
 * identifier is kept whole, and the Google check is just a non-empty identifier.
 */
#include "common/Google/ComputeMetaData.h"

#include <vector>

#include "common/Http/Get.h"
#include "common/Http/MetadataEndpoints.h"
#include "common/logging/Log.h"

namespace Common::Google {

namespace {

using Common::Logging::SeverityLevels;

const std::vector<std::string> GOOGLE_HEADERS = {"Metadata-Flavor: Google"};

std::string AskOrLog(const std::string& path, SeverityLevels severity, const char* miss, bool lastPathPart) {
  const auto& endpoint = Common::Http::GetMetadataEndpoints().google;
  std::string result;
  if (!Common::Http::GetFrom(endpoint.Target(path), endpoint.Service(), result, GOOGLE_HEADERS, true)) {
    Common::Logging::Log::Get()(severity) << miss;
    // On failure nothing is trimmed: the result string is returned as the failed call left it.
    return result;
  }
  // E.g. "zones/us-central1-a" gives "us-central1-a"; an answer without "/" stays whole.
  if (lastPathPart) {
    const auto slash = result.rfind('/');
    if (slash != std::string::npos) {
      result = result.substr(slash + 1);
    }
  }
  return result;
}

}  // namespace

std::string ComputeMetaData::GetVirtualMachineType() const {
  return AskOrLog(COMPUTE_META_DATA_VIRTUAL_MACHINE_TYPE_PATH, Common::Logging::debug,
                  "Google virtual machine type was not found.", true);
}

std::string ComputeMetaData::GetVirtualMachineID() const {
  return AskOrLog(COMPUTE_META_DATA_VIRTUAL_MACHINE_ID_PATH, Common::Logging::debug,
                  "Google virtual machine ID was not found.", false);
}

std::string ComputeMetaData::GetVirtualMachineLocation() const {
  return AskOrLog(COMPUTE_META_DATA_VIRTUAL_MACHINE_ZONE_PATH, Common::Logging::info,
                  "Google virtual machine zone location was not found.", true);
}

bool ComputeMetaData::IsGoogleVirtualMachine() const {
  return !GetVirtualMachineID().empty();
}

}  // namespace Common::Google
