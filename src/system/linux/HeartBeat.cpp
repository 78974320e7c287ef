#include "system/linux/HeartBeat.h"

#include "common/utils/Utils.h"
#include "system/linux/utility/OSRelease.h"

namespace System {

void HeartBeat::Initialize() {
  // Without a usable release file the name stays "Unknown": the heartbeat
  // must never keep the agent from starting.
  if (const auto osName = Utility::ReadOperatingSystemName()) {
    SetOSName(*osName);
  }

  Common::HeartBeatBase::Initialize();
  SetHostName(Common::Utils::GetHostName());
}

}  // namespace System
