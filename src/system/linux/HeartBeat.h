#pragma once

#include <string>

#include "common/HeartBeatBase.h"

namespace System {

// The heartbeat record on Linux: the operating system's name comes from the
// os-release file (or, lacking a usable one, the redhat-release file) under
// the file-system prefix, the host name from XKT_HOSTNAME or uname.
class HeartBeat : public Common::HeartBeatBase {
 public:
  HeartBeat() = default;
  ~HeartBeat() override = default;

  void Initialize() override;
  void SetOSName(const std::string& osName) override { m_osName = osName; }
  void SetHostName(const std::string& hostName) override { m_hostname = hostName; }
};

}  // namespace System
